/*
 * Runs the encoders on a batch and passes their states to a single pooler, whose expressions are
 * the result. Both build overloads abort, so callers have to use apply.
 */
#include "models/encoder_pooler.h"

#include "common/logging.h"
#include "models/encoder_classifier.h"

namespace valtren {

Logits EncoderPoolerBase::build(std::shared_ptr<ExpressionGraph>, std::shared_ptr<data::Batch>, bool) {
  ABORT("Poolers cannot produce Logits");
}

Logits EncoderPoolerBase::build(std::shared_ptr<ExpressionGraph>, std::shared_ptr<data::CorpusBatch>, bool) {
  ABORT("Poolers cannot produce Logits");
}

EncoderPooler::EncoderPooler(std::shared_ptr<Options> options) : EncoderWithHeads(std::move(options)) {
  // Saves the pooling option with the weights; inserting into a set is harmless if it is already
  // there.
  modelFeatures_.insert("transformer-pool");
}

std::vector<Expr> EncoderPooler::apply(std::shared_ptr<ExpressionGraph> graph,
                                       std::shared_ptr<data::CorpusBatch> batch,
                                       bool clearGraph) {
  std::vector<std::shared_ptr<EncoderState>> encoderStates = buildEncoders(graph, batch, clearGraph);
  // Checked on each call and not when a pooler is added, so none or two abort here, after the
  // encoders have been built.
  ABORT_IF(heads_.size() != 1, "Expected exactly one pooler");
  return heads_[0]->apply(graph, batch, encoderStates);
}

}  // namespace valtren
