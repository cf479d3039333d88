#pragma once

// Selection by a uint32 index tensor, forward and backward: whole rows, columns of every row, and
// positions along any axis (up to four dimensions). Every index is checked against the selected
// dimension before anything is written; the gradients add in a fixed order.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

// out row j = in row indices[j].
void Rows(Tensor out, Tensor in, Tensor indices);
// grad row indices[j] += adj row j.
void RowsGrad(Tensor grad, Tensor adj, Tensor indices);
// out = zeros with row indices[j] = in row j; the indices ascend.
void PasteRows(Tensor out, Tensor in, Tensor indices);
// grad row j += adj row indices[j].
void PasteRowsGrad(Tensor grad, Tensor adj, Tensor indices);
// out[r][i] = in[r][indices[i]].
void Cols(Tensor out, Tensor in, Tensor indices);
// grad[r][indices[i]] += adj[r][i].
void ColsGrad(Tensor grad, Tensor adj, Tensor indices);
// out at p = in at p with p[axis] replaced by the index at p (indices broadcast against out).
void Gather(Tensor out, Tensor in, Tensor indices, int axis);
// The reverse addition of Gather.
void GatherGrad(Tensor grad, Tensor adj, Tensor indices, int axis);

}  // namespace cpu
}  // namespace valtren
