#pragma once

// Concatenation of float32 tensors along one axis, and its backward, the split that adds slices of
// one gradient into several tensors. The last axis interleaves rows; every other axis copies
// contiguous blocks. Shapes are checked before the first write, so a failed call changes nothing.

#include "tensors/tensor.h"

#include <vector>

namespace valtren {
namespace cpu {

// axis: non-negative; the last axis selects Concatenate1, any other ConcatenateContiguous.
void Concatenate(Tensor out, const std::vector<Tensor>& inputs, int axis);
// Adds into the outputs; the same choice on in's rank.
void Split(std::vector<Tensor>& outputs, const Tensor in, int axis);

void ConcatenateContiguous(Tensor out, const std::vector<Tensor>& inputs, int axis);
void Concatenate1(Tensor out, const std::vector<Tensor>& inputs);
void SplitContiguous(std::vector<Tensor>& outputs, const Tensor in, int axis);
void Split1(std::vector<Tensor>& outputs, const Tensor in);

// rows rows of `cols` values from `in` into columns offset .. offset + cols - 1 of rows of width `width`.
void insertCols(float* out, const float* in, int rows, int cols, int width, int offset);
// The reverse, adding.
void addCols(float* out, const float* in, int rows, int cols, int width, int offset);

}  // namespace cpu
}  // namespace valtren
