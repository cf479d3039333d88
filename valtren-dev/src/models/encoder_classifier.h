#pragma once

// Encoders followed by classifier heads (BERT pre-training, sentence classification), loaded,
// saved, built and cleared like any model.

#include "models/classifier_base.h"
#include "models/encoder.h"
#include "models/encoder_with_heads.h"
#include "models/model_base.h"

#include <set>

namespace valtren {

class EncoderClassifierBase : public models::IModel {
public:
  virtual ~EncoderClassifierBase() {}
  // A binary model image of `length` bytes, as the encoder-decoder models map it.
  virtual void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      = 0;
  virtual std::vector<std::shared_ptr<ClassifierState>> apply(std::shared_ptr<ExpressionGraph> graph,
                                                              std::shared_ptr<data::CorpusBatch> batch,
                                                              bool clearGraph = true)
      = 0;
  using models::IModel::build;
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph,
                       std::shared_ptr<data::CorpusBatch> batch,
                       bool clearGraph = true)
      = 0;
  virtual std::shared_ptr<Options> getOptions() = 0;
};

class EncoderClassifier : public EncoderWithHeads<EncoderClassifierBase, ClassifierBase> {
public:
  explicit EncoderClassifier(std::shared_ptr<Options> options);

  void addClassifier(std::shared_ptr<ClassifierBase> classifier) { heads_.push_back(classifier); }
  const std::vector<std::shared_ptr<ClassifierBase>>& classifiers() const { return heads_; }

  std::vector<std::shared_ptr<ClassifierState>> apply(std::shared_ptr<ExpressionGraph> graph,
                                                      std::shared_ptr<data::CorpusBatch> batch,
                                                      bool clearGraph = true) override;
  // The first head's scores; the others are computed and dropped.
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch, bool clearGraph = true)
      override;
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch, bool clearGraph = true)
      override;
};

}  // namespace valtren
