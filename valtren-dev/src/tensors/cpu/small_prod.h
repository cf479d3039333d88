#pragma once

// Float products with few rows of A (a decoder step's beam, a short source sentence): computed
// from B where it lies, since the library packs both operands at every call, which costs more
// than such a product itself.

#include "tensors/cpu/batch_product.h"

#include <cstdint>

namespace valtren {
namespace cpu {

// Whether smallProd computes a product of m rows faster than the library does, at the
// processor's level (measured by bench/tensor_ops_bench); and the same for a k x n B, which when
// small (an attention's keys or values over a sentence) is multiplied faster so at every row
// count, as the library lays out both operands for so little work at every call.
bool smallProdServes(std::int64_t m);
bool smallProdServes(std::int64_t m, std::int64_t k, std::int64_t n);

// Row-major C = alpha * op(A) * op(B) + beta * C with C of m x n and inner dimension k, at the
// processor's level; any m is computed correctly. beta 0 overwrites C without reading it; k 0
// leaves beta * C.
void smallProd(bool transA, bool transB,
               std::int64_t m, std::int64_t n, std::int64_t k,
               float alpha,
               const float* a, std::int64_t lda,
               const float* b, std::int64_t ldb,
               float beta,
               float* c, std::int64_t ldc);

// Every product of the batch, each as smallProd computes it. Every count is at least 1.
void smallProdBatch(const BatchProduct& batch);

}  // namespace cpu
}  // namespace valtren
