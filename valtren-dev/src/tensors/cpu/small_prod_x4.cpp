// Four lanes of the baseline instruction set (no fused multiply-add): the product for processors
// without AVX2. Partial vectors go through a small buffer.
#include "tensors/cpu/small_prod_kernels.h"
#include "tensors/cpu/small_prod_loops.h"

#include <emmintrin.h>
#include <xmmintrin.h>

namespace valtren {
namespace cpu {
namespace x4 {

namespace {

struct Lanes4 {
  typedef __m128 Reg;
  static constexpr int kWidth = 4;
  static constexpr int columnVectors(int rows) { return rows == 1 ? 6 : rows == 2 ? 4 : rows == 3 ? 3 : 2; }
  static constexpr int kDotRows = 2;

  static Reg zero() { return _mm_setzero_ps(); }
  static Reg set1(float x) { return _mm_set1_ps(x); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static Reg loadFirst(const float* p, int count) {
    float lanes[4] = {0.f, 0.f, 0.f, 0.f};
    for(int i = 0; i < count; ++i)
      lanes[i] = p[i];
    return _mm_loadu_ps(lanes);
  }
  static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
  static void storeFirst(float* p, Reg r, int count) {
    float lanes[4];
    _mm_storeu_ps(lanes, r);
    for(int i = 0; i < count; ++i)
      p[i] = lanes[i];
  }
  static Reg fma(Reg a, Reg b, Reg acc) { return _mm_add_ps(_mm_mul_ps(a, b), acc); }
  static Reg mul(Reg a, Reg b) { return _mm_mul_ps(a, b); }

  static float sum(Reg r) {
    float lanes[4];
    _mm_storeu_ps(lanes, r);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
  static __m128 sum4(Reg r0, Reg r1, Reg r2, Reg r3) {
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return _mm_add_ps(_mm_add_ps(r0, r1), _mm_add_ps(r2, r3));
  }
};

}  // namespace

void SmallProd(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
               const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
               float* c, std::int64_t ldc) {
  small_prod::product<Lanes4>(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace x4
}  // namespace cpu
}  // namespace valtren
