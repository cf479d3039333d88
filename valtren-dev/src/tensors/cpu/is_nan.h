#pragma once

// Whether a float32 or float16 tensor holds a NaN and whether it holds an infinity.

#include "tensors/tensor.h"

#include <memory>

namespace valtren {

class Allocator;

namespace cpu {

// Both flags are written; the allocator is not needed on the CPU. Other element types abort.
void IsNaN(const Tensor in, std::shared_ptr<Allocator> allocator, bool& isNaN, bool& isInf);

}  // namespace cpu
}  // namespace valtren
