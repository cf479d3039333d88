/*
 * Builds a longer history by copying, for each output row, the selected history row's blocks and
 * appending that row's new step to each block; the gradient runs the same walk and adds backwards.
 * Both entry points first go through layoutOf, which checks types, shapes and indices and reduces
 * the four axes to flat run lengths. After that the loops do no checks of their own.
 */
#include "tensors/cpu/rows_append.h"

#include "common/logging.h"
#include "common/types.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace valtren {
namespace cpu {

namespace {

// The extents of the four axes, as the kernels read them.
struct Layout {
  // With B 2, T 3, S 1 and D 4, historyLength is 12 and stepLength 4, so an output block is 16
  // floats and an output row 32.
  std::size_t rows, blocks, historyLength, stepLength;  // R, B, T x D, S x D
  std::size_t historyRows;                              // R0
};

// The gradient passes adj as out and the two gradients as history and step, so both directions
// obey the same shape rules.
Layout layoutOf(Tensor out, Tensor history, Tensor rows, Tensor step) {
  matchOrAbort<std::uint32_t>(rows->type());
  const Shape& h = history->shape();
  const Shape& s = step->shape();
  const Shape& o = out->shape();
  ABORT_IF(h.size() != 4 || s.size() != 4 || o.size() != 4,
           "Appending a step to selected rows needs four-dimensional tensors, got {}, {} and {}", h, s, o);
  // The copies take their lengths from these extents alone, so any mismatch would run past a
  // buffer.
  ABORT_IF(h[1] != s[1] || h[3] != s[3] || o[0] != s[0] || o[1] != s[1] || o[2] != h[2] + s[2] || o[3] != s[3]
               || static_cast<std::size_t>(s[0]) != rows->size(),
           "Shapes {} (history), {} (step), {} rows and {} (out) do not fit together", h, s, rows->size(), o);
  Layout l;
  l.rows = static_cast<std::size_t>(s[0]);
  l.blocks = static_cast<std::size_t>(s[1]);
  l.historyLength = static_cast<std::size_t>(h[2]) * static_cast<std::size_t>(h[3]);
  l.stepLength = static_cast<std::size_t>(s[2]) * static_cast<std::size_t>(s[3]);
  l.historyRows = static_cast<std::size_t>(h[0]);
  const std::uint32_t* idx = rows->data<std::uint32_t>();
  for(std::size_t r = 0; r < l.rows; ++r)
    ABORT_IF(idx[r] >= l.historyRows, "Row index {} is out of range for a history of {} rows", idx[r], l.historyRows);
  return l;
}

}  // namespace

void RowsAppend(Tensor out, Tensor history, Tensor rows, Tensor step) {
  const Layout l = layoutOf(out, history, rows, step);
  const std::uint32_t* idx = rows->data<std::uint32_t>();
  const float* h = history->data<float>();
  const float* s = step->data<float>();
  float* y = out->data<float>();
  const std::size_t outLength = l.historyLength + l.stepLength;
  for(std::size_t r = 0; r < l.rows; ++r) {
    // Only history is addressed through the index; out and step are walked in order. An index may
    // repeat, which copies one history row to several outputs.
    const float* from = h + static_cast<std::size_t>(idx[r]) * l.blocks * l.historyLength;
    for(std::size_t b = 0; b < l.blocks; ++b) {
      // At T 0 the history has no values and possibly no storage, so memcpy is not called at all.
      if(l.historyLength > 0)
        std::memcpy(y, from + b * l.historyLength, l.historyLength * sizeof(float));
      if(l.stepLength > 0)
        std::memcpy(y + l.historyLength, s, l.stepLength * sizeof(float));
      y += outLength;
      s += l.stepLength;
    }
  }
}

void RowsAppendGrad(Tensor historyGrad, Tensor stepGrad, Tensor adj, Tensor rows) {
  const Layout l = layoutOf(adj, historyGrad, rows, stepGrad);
  const std::uint32_t* idx = rows->data<std::uint32_t>();
  float* h = historyGrad->data<float>();
  float* s = stepGrad->data<float>();
  const float* a = adj->data<float>();
  const std::size_t outLength = l.historyLength + l.stepLength;
  for(std::size_t r = 0; r < l.rows; ++r) {
    float* to = h + static_cast<std::size_t>(idx[r]) * l.blocks * l.historyLength;
    for(std::size_t b = 0; b < l.blocks; ++b) {
      // Adds rather than assigns: when two output rows came from the same history row, both
      // contributions must sum there.
      for(std::size_t k = 0; k < l.historyLength; ++k)
        to[b * l.historyLength + k] += a[k];
      for(std::size_t k = 0; k < l.stepLength; ++k)
        s[k] += a[l.historyLength + k];
      a += outLength;
      s += l.stepLength;
    }
  }
}

}  // namespace cpu
}  // namespace valtren
