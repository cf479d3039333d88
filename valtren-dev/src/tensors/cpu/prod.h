#pragma once

// Float32 matrix products of the graph: dense (every leading axis folds into rows), batched over
// the leading axes with broadcasting, and compressed-sparse-row times dense.

#include "tensors/tensor.h"

#include <memory>
#include <vector>

namespace valtren {

class Allocator;

namespace cpu {

// C = scalar * op(A) * op(B) + beta * C, all float32. C holds exactly M x N values and ends in N
// (A's leading axes, say); inner dimensions that differ abort.
void Prod(Tensor C, const Tensor& A, const Tensor& B, bool transA, bool transB, float beta = 0.f, float scalar = 1.f);

// The product of every pair of matrices over the axes before the last two; product i takes A
// matrix i mod batchA and B matrix i mod batchB, and the smaller batch must divide the larger.
// C's last two axes are M x N; it has max(batchA, batchB) matrices, or a divisor of that many,
// each then the sum of the products i with i mod batchC equal to its index (the gradient of a
// broadcast operand). With beta 1 the sums add to what C holds. bMatrices, when given, stands
// for B's batch: B matrix j of the product is B's matrix bMatrices[j] (the queries of some
// sentences against the keys of a batch they were taken from), each index below B's count.
void ProdBatched(Tensor C,
                 std::shared_ptr<Allocator> allocator,
                 const Tensor A,
                 const Tensor B,
                 bool transA,
                 bool transB,
                 float beta = 0.f,
                 float scalar = 1.f,
                 const std::vector<std::int64_t>* bMatrices = nullptr);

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
