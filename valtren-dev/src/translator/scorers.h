#pragma once

// A scorer is one ensemble member's contribution to the search: per step it turns the current
// hypotheses into log-probabilities over the target vocabulary. The only implementation wraps an
// encoder-decoder model.

#include "common/io_item.h"
#include "common/options.h"
#include "data/corpus_base.h"
#include "data/shortlist.h"
#include "graph/expression_graph.h"
#include "layers/generic.h"
#include "models/model_base.h"
#include "models/states.h"

#include <memory>
#include <string>
#include <vector>

namespace valtren {

class ScorerState {
public:
  virtual ~ScorerState() {}
  virtual Logits getLogProbs() const = 0;
  // May mask scores of the summed step scores; nothing is masked by default.
  virtual void blacklist(Expr /*totalCosts*/, std::shared_ptr<data::CorpusBatch> /*batch*/) {}
  // Lets go of the step's scores once nothing will read them after the forward pass, so that
  // their memory returns to the workspace as soon as the summed scores are computed.
  virtual void releaseLogProbs() {}
};

class ScorerWrapperState : public ScorerState {
protected:
  std::shared_ptr<DecoderState> state_;

public:
  explicit ScorerWrapperState(std::shared_ptr<DecoderState> state) : state_(std::move(state)) {}
  Logits getLogProbs() const override { return state_->getLogProbs(); }
  void blacklist(Expr totalCosts, std::shared_ptr<data::CorpusBatch> batch) override {
    state_->suppressWords(totalCosts, batch);
  }
  void releaseLogProbs() override { state_->setLogProbs(Logits()); }
  virtual std::shared_ptr<DecoderState> getState() const { return state_; }
};

class Scorer {
protected:
  std::string name_;
  float weight_;

public:
  Scorer(const std::string& name, float weight) : name_(name), weight_(weight) {}
  virtual ~Scorer() {}

  const std::string& getName() const { return name_; }
  float getWeight() const { return weight_; }

  virtual void reset(std::shared_ptr<ExpressionGraph> graph) = 0;
  virtual std::shared_ptr<ScorerState> initialState(std::shared_ptr<ExpressionGraph> graph,
                                                    std::shared_ptr<data::CorpusBatch> batch)
      = 0;
  virtual std::shared_ptr<ScorerState> advance(std::shared_ptr<ExpressionGraph> graph,
                                               std::shared_ptr<ScorerState> state,
                                               const std::vector<IndexType>& hypIndices,
                                               const Words& words,
                                               const std::vector<IndexType>& batchIndices,
                                               int beamSize)
      = 0;
  virtual void loadParameters(std::shared_ptr<ExpressionGraph> /*graph*/) {}
  virtual void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> /*generator*/) {}
  virtual std::shared_ptr<data::Shortlist> getShortlist() { return nullptr; }
  virtual std::vector<float> getAlignment() { return {}; }
  // Whether the searches from now on read the alignments the options provide for.
  virtual void setAlignmentsWanted(bool /*wanted*/) {}
  // With `leave`, advance() hands out the model's raw step scores for the search to take their
  // log-softmax, where they would be a plain log-softmax; without, log-probabilities again.
  // Returns whether the scores are raw from now on.
  virtual bool leaveLogSoftmaxToSearch(bool /*leave*/) { return false; }
  // With rows, the next advance() hands out the raw step scores of those rows of the step's
  // {beam, batch} layout only (ascending), which only raw scores allow; null: of every row.
  // Returns whether it does.
  virtual bool scoreOnlyRows(const std::vector<IndexType>* /*rows*/) { return false; }
};

class ScorerWrapper : public Scorer {
  std::shared_ptr<IEncoderDecoder> encdec_;
  std::vector<io::Item> items_;  // emptied once loadParameters has handed them to a graph
  bool loaded_{false};

public:
  ScorerWrapper(std::shared_ptr<models::IModel> model,
                const std::string& name,
                float weight,
                std::vector<io::Item> items);

  void reset(std::shared_ptr<ExpressionGraph> graph) override;
  std::shared_ptr<ScorerState> initialState(std::shared_ptr<ExpressionGraph> graph,
                                            std::shared_ptr<data::CorpusBatch> batch) override;
  std::shared_ptr<ScorerState> advance(std::shared_ptr<ExpressionGraph> graph,
                                       std::shared_ptr<ScorerState> state,
                                       const std::vector<IndexType>& hypIndices,
                                       const Words& words,
                                       const std::vector<IndexType>& batchIndices,
                                       int beamSize) override;
  void loadParameters(std::shared_ptr<ExpressionGraph> graph) override;
  void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) override;
  std::shared_ptr<data::Shortlist> getShortlist() override;
  std::vector<float> getAlignment() override;
  void setAlignmentsWanted(bool wanted) override { encdec_->setAlignmentsWanted(wanted); }
  bool leaveLogSoftmaxToSearch(bool leave) override;
  bool scoreOnlyRows(const std::vector<IndexType>* rows) override;
};

// One scorer over a model's items; sets "inference" in `options`.
std::shared_ptr<Scorer> scorerByType(const std::string& fname,
                                     float weight,
                                     std::vector<io::Item> items,
                                     std::shared_ptr<Options> options);

// Scorers "F0", "F1", ... in the order of "models".
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options);
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options,
                                                   const std::vector<std::vector<io::Item>>& models);
// The same over items read before, taken over; `checkDirection` refuses ensembles that mix
// left-to-right and right-to-left models (the forms above over files check, those over images not).
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options,
                                                   std::vector<std::vector<io::Item>>&& models,
                                                   bool checkDirection);
// Model images in memory, one (pointer, length) per model; the data is copied out of them.
std::vector<std::shared_ptr<Scorer>> createScorers(std::shared_ptr<Options> options,
                                                   const std::vector<std::pair<const void*, std::size_t>>& models);

}  // namespace valtren
