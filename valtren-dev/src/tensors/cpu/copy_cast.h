#pragma once

// Copy of every element of one tensor into another of possibly different element type:
// sources float32, float16 and uint32; destinations float32 and float16. Shapes are not compared.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

void CopyCast(Tensor out, const Tensor in);

// `length` values from `in` into out's data, converted to out's element type.
template <typename T> void CopyCastFrom(Tensor out, const T* in, int length);

}  // namespace cpu
}  // namespace valtren
