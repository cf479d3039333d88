#pragma once

// Axis permutation of float32 tensors of up to four dimensions: out's axis i is in's axis axes[i].
// The attention head swap {0, 2, 1, 3} moves whole rows, other four-axis permutations that keep
// the last axis copy rows, square-tiled 2-D transposes run on 4 x 4 blocks, the rest goes element
// by element. Out's shape is the caller's to compute.

#include "tensors/tensor.h"

#include <vector>

namespace valtren {
namespace cpu {

void Transpose(Tensor out, Tensor in, const std::vector<int>& axes);
// grad += adj permuted by axes.
void TransposeGrad(Tensor grad, Tensor adj, const std::vector<int>& axes);

void Transpose0213(Tensor out, Tensor in);
void Transpose0213Add(Tensor grad, Tensor adj);
void TransposeFirst3In4(Tensor out, Tensor in, const std::vector<int>& axes);
// in of [rows, cols], both multiples of 16.
void Transpose10(Tensor out, Tensor in);
void TransposeGeneric(Tensor out, Tensor in, const std::vector<int>& axes);
void TransposeGenericAdd(Tensor grad, Tensor adj, const std::vector<int>& axes);

// The 4 x 4 block at in (leading dimension ldIn) transposed to out (leading dimension ldOut).
void transpose4x4(const float* in, int ldIn, float* out, int ldOut);

}  // namespace cpu
}  // namespace valtren
