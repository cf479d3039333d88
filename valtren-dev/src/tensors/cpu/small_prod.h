#pragma once

// Float products with few rows of A (a decoder step's beam, a short source sentence): computed
// from B where it lies, since the library packs both operands at every call, which costs more
// than such a product itself.

#include "tensors/cpu/batch_operand.h"

#include <cstdint>

namespace valtren {
namespace cpu {

// Whether smallProd computes a product of m rows faster than the library does, at the
// processor's level (measured by bench/tensor_ops_bench).
bool smallProdServes(std::int64_t m);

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

// `count` products of m x n, each as smallProd computes it: product i of A matrix i mod a.count
// and B matrix i mod b.count into C matrix i mod countC (at c + j * strideC), the first one into
// a matrix with beta and the later ones added. Every count is at least 1, countC dividing count.
void smallProdBatch(bool transA,
                    bool transB,
                    std::int64_t m,
                    std::int64_t n,
                    std::int64_t k,
                    float alpha,
                    const BatchOperand& a,
                    const BatchOperand& b,
                    float beta,
                    float* c,
                    std::int64_t ldc,
                    std::int64_t strideC,
                    std::int64_t countC,
                    std::int64_t count);

}  // namespace cpu
}  // namespace valtren
