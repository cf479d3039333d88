#pragma once

// The decoder's cached keys and values grow by one step while the beam picks which earlier rows
// go on: both in one pass, so the cache is written once per step instead of reordered and then
// copied again by a concatenation.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

// history {R0, B, T, D}, step {R, B, S, D}, rows: R uint32 indices below R0; out {R, B, T + S, D}.
// out[r, b, 0:T] = history[rows[r], b]; out[r, b, T:T+S] = step[r, b]. Every index is checked
// before anything is written.
void RowsAppend(Tensor out, Tensor history, Tensor rows, Tensor step);
// The reverse addition: historyGrad[rows[r], b] += adj[r, b, 0:T]; stepGrad[r, b] += adj[r, b, T:].
void RowsAppendGrad(Tensor historyGrad, Tensor stepGrad, Tensor adj, Tensor rows);

}  // namespace cpu
}  // namespace valtren
