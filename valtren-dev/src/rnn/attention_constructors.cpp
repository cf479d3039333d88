/*
 * Creates the attention over the encoder state bound beforehand, and aborts if none was bound.
 */
#include "rnn/attention_constructors.h"

#include "common/logging.h"

namespace valtren {
namespace rnn {

std::shared_ptr<CellInput> AttentionFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  ABORT_IF(!state_, "EncoderState not set");
  return std::make_shared<GlobalAttention>(graph, options_, state_);
}

}  // namespace rnn
}  // namespace valtren
