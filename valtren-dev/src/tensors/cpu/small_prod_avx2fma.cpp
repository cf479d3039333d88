// Eight lanes with fused multiply-adds; 16 registers hold four rows of A against two vectors of
// a row of B, or two rows of A dotted with four rows of B. Partial vectors through masked moves.
#include "tensors/cpu/small_prod_kernels.h"
#include "tensors/cpu/small_prod_loops.h"

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace avx2fma {

namespace {

struct Lanes8 {
  typedef __m256 Reg;
  static constexpr int kWidth = 8;
  static constexpr int columnVectors(int rows) { return rows == 1 ? 8 : rows == 2 ? 4 : rows == 3 ? 3 : 2; }
  static constexpr int kDotRows = 2;

  static __m256i first(int count) {
    static const std::int32_t ones[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ones + 8 - count));
  }

  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg set1(float x) { return _mm256_set1_ps(x); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static Reg loadFirst(const float* p, int count) { return _mm256_maskload_ps(p, first(count)); }
  static void store(float* p, Reg r) { _mm256_storeu_ps(p, r); }
  static void storeFirst(float* p, Reg r, int count) { _mm256_maskstore_ps(p, first(count), r); }
  static Reg fma(Reg a, Reg b, Reg acc) { return _mm256_fmadd_ps(a, b, acc); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }

  static float sum(Reg r) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    s = _mm_hadd_ps(s, s);
    return _mm_cvtss_f32(_mm_hadd_ps(s, s));
  }
  // Pairwise adds within each 128-bit lane leave the four sums of the low and of the high lanes.
  static __m128 sum4(Reg r0, Reg r1, Reg r2, Reg r3) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(r0, r1), _mm256_hadd_ps(r2, r3));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  }
};

}  // namespace

void SmallProd(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
               float* c, std::int64_t ldc) {
  small_prod::product<Lanes8>(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace avx2fma
}  // namespace cpu
}  // namespace valtren
