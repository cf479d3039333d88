#include "tensors/cpu/small_prod.h"

#include "tensors/cpu/small_prod_kernels.h"

#include "kwantmul/cpu_type.h"

namespace valtren {
namespace cpu {

namespace {

struct Choice {
  SmallProdKernel kernel;
  SmallProdBatchKernel batch;
  std::int64_t maxRows;        // beyond, the library's packed product is faster
  std::int64_t anyRowsFloats;  // except for a B of at most this many floats
};

// The one place that picks the kernel, at the level the integer products run at (the
// processor's, lowered by KWANTMUL_CPUID). That level does not promise fused multiply-adds.
Choice pick() {
  kwantmul::CPUType level = kwantmul::DetectCPU();
  if(level >= kwantmul::CPUType::AVX512BW)
    return {avx512::SmallProd, avx512::SmallProdBatch, 32, 2048};
  if(level >= kwantmul::CPUType::AVX2 && __builtin_cpu_supports("fma"))
    return {avx2fma::SmallProd, avx2fma::SmallProdBatch, 16, 2048};
  // The library runs wider than four lanes: it stays faster at every size beyond the few rows.
  return {x4::SmallProd, x4::SmallProdBatch, 4, 0};
}

const Choice& choice() {
  static const Choice chosen = pick();
  return chosen;
}

}  // namespace

bool smallProdServes(std::int64_t m) { return m <= choice().maxRows; }

bool smallProdServes(std::int64_t m, std::int64_t k, std::int64_t n) {
  return smallProdServes(m) || k * n <= choice().anyRowsFloats;
}

void smallProd(bool transA, bool transB,
               std::int64_t m, std::int64_t n, std::int64_t k,
               float alpha,
               const float* a, std::int64_t lda,
               const float* b, std::int64_t ldb,
               float beta,
               float* c, std::int64_t ldc) {
  choice().kernel(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void smallProdBatch(const BatchProduct& batch) { choice().batch(batch); }

}  // namespace cpu
}  // namespace valtren
