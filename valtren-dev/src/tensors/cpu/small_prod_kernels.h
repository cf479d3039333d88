#pragma once

// The float products for few rows of A of each instruction set: row-major
// C = alpha * op(A) * op(B) + beta * C with C of m x n, reading B where it lies instead of packing
// it; fast for few rows, correct for any. beta 0 overwrites C without reading it. small_prod.cpp
// picks one; the tests call every level the machine has.

#include "tensors/cpu/batch_product.h"

#include <cstdint>

namespace valtren {
namespace cpu {

typedef void (*SmallProdKernel)(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
                                float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb,
                                float beta, float* c, std::int64_t ldc);
// Every product of the batch, each as the level's SmallProd computes it.
typedef void (*SmallProdBatchKernel)(const BatchProduct& batch);

// Four lanes of the baseline instruction set, multiply then add.
namespace x4 {
void SmallProd(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
               float* c, std::int64_t ldc);
void SmallProdBatch(const BatchProduct& batch);
}  // namespace x4

// Needs AVX2 and FMA.
namespace avx2fma {
void SmallProd(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
               float* c, std::int64_t ldc);
void SmallProdBatch(const BatchProduct& batch);
}  // namespace avx2fma

// Needs AVX-512F.
namespace avx512 {
void SmallProd(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
               float* c, std::int64_t ldc);
void SmallProdBatch(const BatchProduct& batch);
}  // namespace avx512

}  // namespace cpu
}  // namespace valtren
