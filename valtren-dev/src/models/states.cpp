/*
 * Carries decoder states from one search step to the next and creates the state objects. Selection
 * uses two index lists, one choosing hypotheses for the recurrent states and one choosing
 * sentences for the encoder states, because a beam can hold several hypotheses of one sentence.
 * Encoder states are shared with the old decoder state when the sentence list changes nothing.
 */
#include "models/states.h"

#include "graph/expression_operators.h"

namespace valtren {

bool isIdentitySelection(const std::vector<IndexType>& indices, std::size_t n) {
  // The length has to match as well: {0, 1} out of three sentences counts up correctly but drops
  // the third.
  if(indices.size() != n)
    return false;
  for(std::size_t i = 0; i < n; ++i)
    if(indices[i] != i)
      return false;
  return true;
}

std::vector<std::shared_ptr<EncoderState>> DecoderState::selectEncoderStates(
    const std::vector<IndexType>& batchIndices) const {
  std::vector<std::shared_ptr<EncoderState>> selected;
  for(const auto& es : encStates_) {
    auto batchSize = static_cast<std::size_t>(es->getContext()->shape()[-2]);
    // Only the identity leaves the sentences where they are; a reordering of the same length
    // moves them.
    if(isIdentitySelection(batchIndices, batchSize))
      selected.push_back(es);
    else
      selected.push_back(es->select(batchIndices));
  }
  return selected;
}

std::shared_ptr<DecoderState> DecoderState::select(const std::vector<IndexType>& hypIndices,
                                                   const std::vector<IndexType>& batchIndices,
                                                   int beamSize) const {
  // The new state has no target embeddings, mask or words; those must be set before the next
  // decoder step. The position is not a constructor argument, so it is copied separately and would
  // otherwise restart at 0.
  auto selected = std::make_shared<DecoderState>(states_.select(hypIndices, beamSize, /*isBatchMajor=*/false),
                                                 logProbs_, selectEncoderStates(batchIndices), batch_);
  selected->setPosition(position_);
  return selected;
}

std::shared_ptr<EncoderState> createEncoderState(Expr context, Expr mask, std::shared_ptr<data::CorpusBatch> batch) {
  return std::make_shared<EncoderState>(context, mask, std::move(batch));
}

std::shared_ptr<DecoderState> createDecoderState(const rnn::States& states,
                                                 Logits logProbs,
                                                 const std::vector<std::shared_ptr<EncoderState>>& encStates,
                                                 std::shared_ptr<data::CorpusBatch> batch) {
  return std::make_shared<DecoderState>(states, std::move(logProbs), encStates, std::move(batch));
}

std::shared_ptr<ClassifierState> createClassifierState() { return std::make_shared<ClassifierState>(); }

}  // namespace valtren
