#pragma once

// The transformer encoder: embedded source words with positions through a stack of
// self-attention and feed-forward layers.

#include "models/transformer.h"

namespace valtren {

class EncoderTransformer : public Transformer<EncoderBase> {
public:
  EncoderTransformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : Transformer<EncoderBase>(graph, options) {}
  virtual ~EncoderTransformer() {}

  // Context {1, source width, batch, width} and mask {1, source width, batch, 1}, time-major.
  std::shared_ptr<EncoderState> build(std::shared_ptr<ExpressionGraph> graph,
                                      std::shared_ptr<data::CorpusBatch> batch) override;
  void clear() override {}
};

}  // namespace valtren
