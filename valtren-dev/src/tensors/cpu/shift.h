#pragma once

// Moves the elements of a tensor by a fixed offset, filling vacated places with a pad value. The
// shift lists per-axis offsets from the first axis; together they form one flat offset.

#include "common/shape.h"
#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

// out[k] = in[k - offset], or padValue where that lies outside the tensor.
void Shift(Tensor out, Tensor in, Shape shift, float padValue);
// grad[k] += adj[k + offset] where that lies inside the tensor.
void ShiftGrad(Tensor grad, Tensor adj, Shape shift);

}  // namespace cpu
}  // namespace valtren
