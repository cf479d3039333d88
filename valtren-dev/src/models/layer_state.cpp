/*
 * Reorders recurrent or cached decoder states so that each beam row continues from the hypothesis
 * it was chosen from. State::select applies the same row selection to output and cell, which keeps
 * the pair in step, and skips the copy when nothing moves.
 */
#include "models/layer_state.h"

#include "common/logging.h"
#include "graph/expression_operators.h"

namespace valtren {
namespace rnn {

namespace {

// Whether the selection keeps every row in place.
bool isIdentity(const std::vector<IndexType>& indices, int rows) {
  // A selection of another size is not an identity even if its indices count up, as the beam or
  // batch has shrunk or grown.
  if(static_cast<int>(indices.size()) != rows)
    return false;
  for(std::size_t i = 0; i < indices.size(); ++i)
    if(indices[i] != i)
      return false;
  return true;
}

// A missing state stays missing, so cells without a second part pass through.
Expr selectRows(Expr sel, const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor) {
  if(!sel)
    return sel;
  sel = atleast_4d(sel);
  int dimBatch = static_cast<int>(hypIndices.size()) / beamSize;
  int dimDepth = sel->shape()[-1];
  int dimTime = isBatchMajor ? sel->shape()[-2] : sel->shape()[-3];
  ABORT_IF(!isBatchMajor && dimTime != 1, "unexpected time extent for RNN state");
  ABORT_IF(beamSize <= 0 || hypIndices.size() % static_cast<std::size_t>(beamSize) != 0,
           "{} hypothesis indices do not fill a beam of {}", hypIndices.size(), beamSize);
  // Counts the rows the state has now, which may differ from the number selected. A batch-major
  // state {2, 3, 5, 8} has 240 elements and 5 * 8 per row, so 6 rows, and indices 0 to 5 are
  // valid.
  int rows = sel->shape().elements() / (dimTime * dimDepth);
  for(auto h : hypIndices)
    ABORT_IF(static_cast<int>(h) >= rows, "Hypothesis index {} beyond the {} rows of a state", h, rows);

  Shape target = isBatchMajor ? Shape({beamSize, dimBatch, dimTime, dimDepth})
                              : Shape({beamSize, dimTime, dimBatch, dimDepth});
  // Still reshaped, because callers expect the beam-first layout whether or not rows moved.
  if(isIdentity(hypIndices, rows))
    return reshape(sel, target);
  // Rows of beam x batch, each holding all its positions.
  Expr flat = reshape(sel, {rows, dimTime * dimDepth});
  // Flattening time and depth lets one index move a hypothesis with all its positions: {6, 40}
  // indexed by 4 rows becomes {4, 40}, then {2, 2, 5, 8} for a beam of 2.
  return reshape(index_select(flat, 0, hypIndices), target);
}

}  // namespace

State State::select(const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor) const {
  return {selectRows(output, hypIndices, beamSize, isBatchMajor), selectRows(cell, hypIndices, beamSize, isBatchMajor)};
}

}  // namespace rnn
}  // namespace valtren
