/*
 * Gathers the same batch rows of context and mask, in the order asked, and records their origin;
 * the batch pointer still names the whole batch.
 */
#include "layers/encoder_state.h"

#include "graph/expression_operators.h"

namespace valtren {

std::shared_ptr<EncoderState> EncoderState::select(const std::vector<IndexType>& batchIndices) const {
  auto selected = std::make_shared<EncoderState>(index_select(context_, -2, batchIndices),
                                                 index_select(mask_, -2, batchIndices), batch_);
  selected->selectedFrom_ = context_;
  selected->selectedRows_ = batchIndices;
  return selected;
}

}  // namespace valtren
