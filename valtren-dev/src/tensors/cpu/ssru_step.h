#pragma once

// One step of the simple recurrent cell over rows of `cols` values: with s = sigmoid(f),
//   cell = m * (s * c + (1 - s) * x),   output = m * relu(s * c + (1 - s) * x),
// m the row's mask value (1 without a mask). `out` holds all cell rows, then all output rows, so
// that either half is one block of memory.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

// c, x and f have out's rows, mask (may be empty) one value per row.
void SSRUStep(Tensor out, Tensor c, Tensor x, Tensor f, Tensor mask);
// Adds the gradients of c, x, f and mask (each may be empty) for `adj`, laid out like `out`.
void SSRUStepGrad(Tensor gc, Tensor gx, Tensor gf, Tensor gmask, Tensor c, Tensor x, Tensor f, Tensor mask,
                  Tensor adj);

}  // namespace cpu
}  // namespace valtren
