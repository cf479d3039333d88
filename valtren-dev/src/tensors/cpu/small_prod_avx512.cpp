// Sixteen lanes: four rows of A against four vectors of a row of B, or four rows of A dotted
// with four rows of B, use 16 of the 32 registers; partial vectors go through masks.
#include "tensors/cpu/lanes_512.h"
#include "tensors/cpu/small_prod_kernels.h"
#include "tensors/cpu/small_prod_loops.h"

#include <immintrin.h>

namespace valtren {
namespace cpu {
namespace avx512 {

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
  small_prod::product<Lanes512>(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void SmallProdBatch(const BatchProduct& batch) { small_prod::productBatch<Lanes512>(batch); }

}  // namespace avx512
}  // namespace cpu
}  // namespace valtren
