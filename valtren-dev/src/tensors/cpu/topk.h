#pragma once

// The k largest (or smallest) values of every row of a float32 tensor, best first, with their
// column positions; only the last axis can be searched.

#include "tensors/tensor.h"

#include <memory>

namespace valtren {

class Allocator;

namespace cpu {

// outValues (float32) and outIndices (uint32) receive rows x k entries, row by row.
void TopK(Tensor outValues,
          Tensor outIndices,
          std::shared_ptr<Allocator> allocator,
          const Tensor in,
          int k,
          int axis,
          bool descending);

}  // namespace cpu
}  // namespace valtren
