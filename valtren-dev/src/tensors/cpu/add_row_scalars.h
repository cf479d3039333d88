#pragma once

// "Each row plus its own scalar" (beam search's path scores added to every word's score of their
// hypothesis): the general element loop would run one lane at a time there, since the scalars'
// last dimension is 1.

#include "common/shape.h"
#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

// True when `rows` has the output's shape and `scalars` the same but for a last dimension of 1.
bool isRowScalarSum(const Shape& out, const Shape& rows, const Shape& scalars);

// out[r, j] = rows[r, j] + scalars[r], float32, shapes as isRowScalarSum requires (the caller's
// check). The sum is the same in either operand order, so this serves a + b for either operand.
void AddRowScalars(Tensor out, Tensor rows, Tensor scalars);

}  // namespace cpu
}  // namespace valtren
