#pragma once

// Recurrent sentence encoder: stacked bidirectional layers, each reading the joined forward and
// backward outputs of the layer below; every direction of every layer is its own network.

#include "models/encoder.h"

namespace valtren {

class EncoderLaser : public EncoderBase {
  Expr runDirection(int layer, int direction, Expr input, Expr mask, float dropout);

public:
  EncoderLaser(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderBase(graph, options) {}

  std::shared_ptr<EncoderState> build(std::shared_ptr<ExpressionGraph> graph,
                                      std::shared_ptr<data::CorpusBatch> batch) override;
  void clear() override {}

  Expr buildBiRNN(std::shared_ptr<ExpressionGraph> graph, Expr embeddings, Expr mask);
};

}  // namespace valtren
