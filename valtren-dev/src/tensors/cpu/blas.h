#pragma once

// The only door to the BLAS library. Callers speak in 64-bit counts; the shim checks that they fit
// the library's integers, handles empty products itself and never lets the library start threads
// of its own: every call computes on the calling thread.

#include "tensors/cpu/batch_product.h"

#include <cstdint>

namespace valtren {
namespace cpu {
namespace blas {

// Row-major C = alpha * op(A) * op(B) + beta * C with C of m x n and inner dimension k.
// beta 0 overwrites C without reading it; k 0 leaves beta * C.
void sgemm(bool transA, bool transB,
           std::int64_t m, std::int64_t n, std::int64_t k,
           float alpha,
           const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb,
           float beta,
           float* c, std::int64_t ldc);

// Every product of the batch through the library. An operand with one matrix serves every
// product. No product when either operand has no matrix: C becomes beta * C.
void sgemmBatch(const BatchProduct& batch);

// Out-of-place copy B = alpha * op(A) of a rows x cols matrix A. ordering 'R' (row-major) or 'C'
// (column-major); trans 'N' or 'R' keeps the layout, 'T' or 'C' transposes (real values: the
// conjugate forms equal the plain ones). Other letters abort.
void somatcopy(char ordering, char trans,
               std::int64_t rows, std::int64_t cols,
               float alpha,
               const float* a, std::int64_t lda,
               float* b, std::int64_t ldb);

}  // namespace blas
}  // namespace cpu
}  // namespace valtren
