// Sixteen lanes: four rows of A against four vectors of a row of B, or four rows of A dotted
// with four rows of B, use 16 of the 32 registers; partial vectors go through masks.
#include "tensors/cpu/small_prod_kernels.h"
#include "tensors/cpu/small_prod_loops.h"

#include <immintrin.h>

namespace valtren {
namespace cpu {
namespace avx512 {

namespace {

struct Lanes16 {
  typedef __m512 Reg;
  static constexpr int kWidth = 16;
  static constexpr int columnVectors(int rows) { return rows == 1 ? 8 : rows == 2 ? 6 : 4; }
  static constexpr int kDotRows = 4;

  static __mmask16 first(int count) { return static_cast<__mmask16>((1u << count) - 1u); }

  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg set1(float x) { return _mm512_set1_ps(x); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static Reg loadFirst(const float* p, int count) { return _mm512_maskz_loadu_ps(first(count), p); }
  static void store(float* p, Reg r) { _mm512_storeu_ps(p, r); }
  static void storeFirst(float* p, Reg r, int count) { _mm512_mask_storeu_ps(p, first(count), r); }
  static Reg fma(Reg a, Reg b, Reg acc) { return _mm512_fmadd_ps(a, b, acc); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  static float sum(Reg r) { return _mm512_reduce_add_ps(r); }

  static __m256 halves(Reg r) {
    return _mm256_add_ps(_mm512_castps512_ps256(r), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(r), 1)));
  }
  // Pairwise adds within each 128-bit lane leave the four sums of the low and of the high lanes.
  static __m128 sum4(Reg r0, Reg r1, Reg r2, Reg r3) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(halves(r0), halves(r1)), _mm256_hadd_ps(halves(r2), halves(r3)));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  }
};

}  // namespace

void SmallProd(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
               float* c, std::int64_t ldc) {
  small_prod::product<Lanes16>(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace avx512
}  // namespace cpu
}  // namespace valtren
