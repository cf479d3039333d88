#pragma once

// Float32 matrix products of the graph: dense (every leading axis folds into rows), batched over
// the leading axes with broadcasting, and compressed-sparse-row times dense.

#include "tensors/tensor.h"

#include <memory>

namespace valtren {

class Allocator;

namespace cpu {

// C = scalar * op(A) * op(B) + beta * C. C must hold M x N values; its shape is not read.
void Prod(Tensor C, const Tensor& A, const Tensor& B, bool transA, bool transB, float beta = 0.f, float scalar = 1.f);

// The product of every pair of matrices over the axes before the last two; product i takes A
// matrix i mod batchA and B matrix i mod batchB. C must hold max(batchA, batchB) x M x N values.
void ProdBatched(Tensor C,
                 std::shared_ptr<Allocator> allocator,
                 const Tensor A,
                 const Tensor B,
                 bool transA,
                 bool transB,
                 float beta = 0.f,
                 float scalar = 1.f);

// C = S x D + beta * C with S given as values, column indices and row offsets (uint32). Only the
// plain form and beta 0 or 1 exist.
void CSRProd(Tensor C,
             std::shared_ptr<Allocator> allocator,
             const Tensor& values,
             const Tensor& indices,
             const Tensor& offsets,
             const Tensor& D,
             bool transS,
             bool swapOperands,
             float beta = 0.f);

}  // namespace cpu
}  // namespace valtren
