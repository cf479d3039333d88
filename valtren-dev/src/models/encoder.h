#pragma once

// Base of every encoder: turns its stream of a batch into an encoder state.

#include "data/corpus_base.h"
#include "layers/generic.h"
#include "models/states.h"

#include <memory>

namespace valtren {

class EncoderBase : public EncoderDecoderLayerBase {
public:
  EncoderBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderDecoderLayerBase(graph,
                                options,
                                "encoder",
                                0,
                                options->get<float>("dropout-src", 0.f),
                                options->get<bool>("embedding-fix-src", false)) {}
  virtual ~EncoderBase() {}

  virtual std::shared_ptr<EncoderState> build(std::shared_ptr<ExpressionGraph> graph,
                                              std::shared_ptr<data::CorpusBatch> batch)
      = 0;
  // Drops whatever the encoder keeps between batches.
  virtual void clear() = 0;
};

}  // namespace valtren
