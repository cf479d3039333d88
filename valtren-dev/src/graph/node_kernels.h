#pragma once

// Kernels of one node that another node runs as part of its own work, so both give the same bits.

#include "tensors/tensor.h"

namespace valtren {
namespace nodekernels {

// out = a + b, b or a broadcast onto out; out may be a. The plus node's work.
void plus(const Tensor& out, const Tensor& a, const Tensor& b);

}  // namespace nodekernels
}  // namespace valtren
