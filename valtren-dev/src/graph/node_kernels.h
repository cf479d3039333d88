#pragma once

// Kernels of one node that another node runs as part of its own work, so both give the same bits.

#include "common/shape.h"
#include "tensors/tensor.h"

#include <cstdint>
#include <vector>

namespace valtren {
namespace nodekernels {

// out = a + b, b or a broadcast onto out; out may be a. The plus node's work.
void plus(const Tensor& out, const Tensor& a, const Tensor& b);

// The matrices of a batched operand b that rows (of b's axis -4) pick, in order: every block of
// each picked row. A row past b's aborts.
std::vector<std::int64_t> pickedMatrices(const std::vector<std::uint32_t>& rows, const Shape& b);

}  // namespace nodekernels
}  // namespace valtren
