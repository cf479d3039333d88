#pragma once

// The recurrent sequence-to-sequence encoder (bidirectional layers, optionally followed by
// unidirectional ones) and its conditional decoder, whose first layer attends over every
// encoder state.

#include "layers/constructors.h"
#include "models/decoder.h"
#include "models/encoder.h"
#include "rnn/rnn.h"

#include <memory>
#include <string>
#include <vector>

namespace valtren {

class EncoderS2S : public EncoderBase {
public:
  EncoderS2S(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderBase(graph, options) {}
  ~EncoderS2S() override {}

  std::shared_ptr<EncoderState> build(std::shared_ptr<ExpressionGraph> graph,
                                      std::shared_ptr<data::CorpusBatch> batch) override;
  void clear() override {}

  Expr buildEncoderStack(std::shared_ptr<ExpressionGraph> graph, Expr embeddings, Expr mask, const std::string& type);
};

class DecoderS2S : public DecoderBase {
  std::shared_ptr<rnn::RNN> rnn_;
  std::shared_ptr<mlp::MLP> output_;
  int lastDimBatch_{-1};

  std::shared_ptr<rnn::RNN> assembleRecurrentStack(std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<DecoderState> state);
  bool pellorinNormalization() const;

public:
  DecoderS2S(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : DecoderBase(graph, options) {}
  ~DecoderS2S() override {}

  std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::CorpusBatch> batch,
                                           std::vector<std::shared_ptr<EncoderState>>& encStates) override;
  std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state) override;

  // The alignments attention i of the first layer recorded in the last step.
  std::vector<Expr> getAlignments(int i = 0) override;
  void clear() override;
};

}  // namespace valtren
