/*
 * Turns a decoder state's raw scores into log probabilities, with or without random noise. Both
 * steps replace the scores inside the state they are given and return that same state.
 */
#include "models/log_prob_step.h"

#include "graph/expression_operators.h"
#include "graph/node_initializers.h"
#include "layers/generic.h"

namespace valtren {
namespace models {

std::shared_ptr<DecoderState> LogSoftmaxStep::normalizeLogits(std::shared_ptr<DecoderState> state) {
  state->setLogProbs(state->getLogProbs().applyUnaryFunction([](Expr logits) { return logsoftmax(logits); }));
  return state;
}

std::shared_ptr<DecoderState> GumbelSoftmaxStep::normalizeLogits(std::shared_ptr<DecoderState> state) {
  // Gumbel noise added before the softmax makes taking the maximum equal to sampling from the
  // distribution. The second function adds none, so what it handles is normalised without noise.
  state->setLogProbs(state->getLogProbs().applyUnaryFunctions(
      [](Expr logits) { return logsoftmax(logits + constant_like(logits, inits::gumbel())); },
      [](Expr logits) { return logsoftmax(logits); }));
  return state;
}

}  // namespace models
}  // namespace valtren
