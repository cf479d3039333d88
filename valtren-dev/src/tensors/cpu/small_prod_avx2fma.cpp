// Eight lanes with fused multiply-adds; 16 registers hold four rows of A against two vectors of
// a row of B, or two rows of A dotted with four rows of B. Partial vectors through masked moves.
#include "tensors/cpu/lanes_256.h"
#include "tensors/cpu/small_prod_kernels.h"
#include "tensors/cpu/small_prod_loops.h"

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace avx2fma {

void SmallProd(bool transA,
               bool transB,
               std::int64_t m,
               std::int64_t n,
               std::int64_t k,
               float alpha,
               const float* a,
               std::int64_t lda,
               const float* b,
               std::int64_t ldb,
               float beta,
               float* c,
               std::int64_t ldc) {
  small_prod::product<Lanes256Fma>(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void SmallProdBatch(const BatchProduct& batch) { small_prod::productBatch<Lanes256Fma>(batch); }

}  // namespace avx2fma
}  // namespace cpu
}  // namespace valtren
