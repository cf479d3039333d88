// Four lanes of the baseline instruction set (no fused multiply-add): the product for processors
// without AVX2. Partial vectors go through a small buffer.
#include "tensors/cpu/lanes_128.h"
#include "tensors/cpu/small_prod_kernels.h"
#include "tensors/cpu/small_prod_loops.h"

#include <emmintrin.h>
#include <xmmintrin.h>

namespace valtren {
namespace cpu {
namespace x4 {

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
  small_prod::product<Lanes128>(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void SmallProdBatch(const BatchProduct& batch) { small_prod::productBatch<Lanes128>(batch); }

}  // namespace x4
}  // namespace cpu
}  // namespace valtren
