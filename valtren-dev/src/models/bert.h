#pragma once

// BERT-style models: a transformer encoder with sentence-type embeddings, a masked-language-model
// head and a sentence classification head, run on batches masked or annotated for them.

#include "models/bert_batch.h"
#include "models/encoder_classifier.h"
#include "models/encoder_transformer.h"

#include <random>

namespace valtren {

class BertEncoderClassifier : public EncoderClassifier {
  std::mt19937 engine_;

public:
  explicit BertEncoderClassifier(std::shared_ptr<Options> options);
  ~BertEncoderClassifier() override {}

  std::vector<std::shared_ptr<ClassifierState>> apply(std::shared_ptr<ExpressionGraph> graph,
                                                      std::shared_ptr<data::CorpusBatch> batch,
                                                      bool clearGraph = true) override;
};

class BertEncoder : public EncoderTransformer {
public:
  BertEncoder(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderTransformer(graph, options) {}

  Expr addExtraEmbeddings(Expr input, int startPos = 0, std::shared_ptr<data::CorpusBatch> batch = nullptr) const
      override;
  Expr addSentenceEmbeddings(Expr input, std::shared_ptr<data::CorpusBatch> batch, bool learned) const;
};

// Next-sentence prediction and sentence classification from the first position.
class BertClassifier : public ClassifierBase {
public:
  BertClassifier(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : ClassifierBase(graph, options) {}
  std::shared_ptr<ClassifierState> apply(std::shared_ptr<ExpressionGraph> graph,
                                         std::shared_ptr<data::CorpusBatch> batch,
                                         const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

// The words that stood at the masked positions, scored over the tied word embeddings.
class BertMaskedLM : public ClassifierBase {
public:
  BertMaskedLM(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : ClassifierBase(graph, options) {}
  std::shared_ptr<ClassifierState> apply(std::shared_ptr<ExpressionGraph> graph,
                                         std::shared_ptr<data::CorpusBatch> batch,
                                         const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

}  // namespace valtren
