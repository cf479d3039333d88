/*
 * Separates how a model is run from how its output is scored. A Trainer holds one model and one
 * cost: build() hands the model to the cost, which runs it and returns the loss, while load, save
 * and clear go straight to the model. The three costs accept different model kinds, which they
 * check in apply(), so a wrong pairing shows at the first build and not at construction.
 */
#pragma once

// Training costs: what a model's pass over a batch gives the optimiser, as one multi-objective
// loss. Target cross-entropy with guided alignment for encoder-decoders, one loss per head for
// classifiers, a margin ranking loss for poolers; and the trainer pairing a model with its cost.

#include "layers/loss.h"
#include "models/data_weighting.h"
#include "models/model_base.h"

#include <memory>

namespace valtren {

// The decoder's attention pulled towards the batch's word alignments.
RationalLoss guidedAlignmentCost(std::shared_ptr<ExpressionGraph> graph,
                                 std::shared_ptr<data::CorpusBatch> batch,
                                 std::shared_ptr<Options> options,
                                 Expr attention);

namespace models {

class ICost {
public:
  // Default arguments follow the static type of the caller's pointer, so overrides must repeat the
  // same default for clearGraph.
  virtual std::shared_ptr<MultiRationalLoss> apply(std::shared_ptr<IModel> model,
                                                   std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<data::Batch> batch,
                                                   bool clearGraph = true)
      = 0;
  virtual ~ICost() {}
};

// Scores every target word through the labelwise loss, with optional data weights, and adds the
// alignment loss when guided alignment is configured and this is not inference.
class EncoderDecoderCECost : public ICost {
  std::shared_ptr<Options> options_;
  bool inference_;
  // Must stay declared before weighting_: members are initialised in declaration order, and this
  // one tests the constructor argument that weighting_ then moves from. The other way round it
  // would always be false.
  bool weighted_;
  std::shared_ptr<LabelwiseLoss> loss_;
  std::shared_ptr<WeightingBase> weighting_;

public:
  EncoderDecoderCECost(std::shared_ptr<Options> options,
                       bool inference,
                       std::shared_ptr<LabelwiseLoss> loss,
                       std::shared_ptr<WeightingBase> weighting = nullptr)
      : options_(std::move(options)),
        inference_(inference),
        weighted_(weighting != nullptr),
        loss_(std::move(loss)),
        weighting_(std::move(weighting)) {}

  std::shared_ptr<MultiRationalLoss> apply(std::shared_ptr<IModel> model,
                                           std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::Batch> batch,
                                           bool clearGraph = true) override;
};

// Sums up one labelwise loss per classifier head, combined by the multi-loss the options select.
class EncoderClassifierCECost : public ICost {
  std::shared_ptr<Options> options_;
  std::shared_ptr<LabelwiseLoss> loss_;

public:
  EncoderClassifierCECost(std::shared_ptr<Options> options, std::shared_ptr<LabelwiseLoss> loss)
      : options_(std::move(options)), loss_(std::move(loss)) {}

  std::shared_ptr<MultiRationalLoss> apply(std::shared_ptr<IModel> model,
                                           std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::Batch> batch,
                                           bool clearGraph = true) override;
};

// Takes the similarities of a pooler as three expressions and trains the first to beat the other
// two. It aborts in inference mode.
class EncoderPoolerRankCost : public ICost {
  std::shared_ptr<Options> options_;
  bool inference_;
  // The lead demanded of the first similarity; 0 turns it off.
  float margin_;
  float normalizationFactor_;  // 0: sums of the competing exponentials, else their scaled means

public:
  EncoderPoolerRankCost(std::shared_ptr<Options> options, bool inference, float margin, float normalizationFactor)
      : options_(std::move(options)), inference_(inference), margin_(margin), normalizationFactor_(normalizationFactor) {}

  std::shared_ptr<MultiRationalLoss> apply(std::shared_ptr<IModel> model,
                                           std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::Batch> batch,
                                           bool clearGraph = true) override;
};

// What a training loop needs of a model with its cost already attached: parameters in and out, a
// loss per batch, and a reset.
class ICriterionFunction {
public:
  virtual ~ICriterionFunction() {}
  virtual void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) = 0;
  virtual void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig = false)
      = 0;
  virtual std::shared_ptr<MultiRationalLoss> build(std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<data::Batch> batch,
                                                   bool clearGraph = true)
      = 0;
  virtual void clear(std::shared_ptr<ExpressionGraph> graph) = 0;
};

class Trainer : public ICriterionFunction {
  std::shared_ptr<IModel> model_;
  // Takes no part in loading or saving, so nothing a cost holds is written through the trainer.
  std::shared_ptr<ICost> cost_;

public:
  Trainer(std::shared_ptr<IModel> model, std::shared_ptr<ICost> cost)
      : model_(std::move(model)), cost_(std::move(cost)) {}
  // Gives up the cost before the model. Both are shared, so either lives on while someone else
  // holds it.
  ~Trainer() override {
    cost_.reset();
    model_.reset();
  }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override {
    model_->load(graph, name, markReloaded);
  }
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig = false)
      override {
    model_->save(graph, name, saveTranslatorConfig);
  }
  std::shared_ptr<MultiRationalLoss> build(std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::Batch> batch,
                                           bool clearGraph = true) override {
    // The clearGraph flag is only passed on; the cost hands it to the model's own pass.
    return cost_->apply(model_, graph, batch, clearGraph);
  }
  void clear(std::shared_ptr<ExpressionGraph> graph) override { model_->clear(graph); }
};

}  // namespace models
}  // namespace valtren
