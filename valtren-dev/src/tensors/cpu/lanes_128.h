#pragma once

// Four float lanes of the baseline instruction set for the kernels written once over lane traits
// (the float products'), multiply then add (no fused multiply-add); partial vectors through a small
// buffer. Internal linkage, so no inline code built for this set is shared with a file built for
// another.

#include <emmintrin.h>
#include <xmmintrin.h>

namespace valtren {
namespace cpu {
namespace {

struct Lanes128 {
  using F = __m128;
  static constexpr int kFloats = 4;
  static constexpr int columnVectors(int rows) { return rows == 1 ? 6 : rows == 2 ? 4 : rows == 3 ? 3 : 2; }
  // Packed weights: rows of A per block (at most), and panels of two vectors per block for that
  // many rows, so that the accumulators fill most of the registers; one or two rows, which wait on
  // the weights rather than on their multiply-adds, take them far apart (packed_prod_loops.h).
  static constexpr int kPackedRows = 6;
  static constexpr int packedPanels(int rows) { return rows == 1 ? 2 : rows == 2 ? 3 : rows == 3 ? 2 : 1; }
  static constexpr int kDotRows = 2;

  static F Zero() { return _mm_setzero_ps(); }
  static F Set1(float x) { return _mm_set1_ps(x); }
  static F Load(const float* p) { return _mm_loadu_ps(p); }
  static F LoadFirst(const float* p, int count) {
    float lanes[4] = {0.f, 0.f, 0.f, 0.f};
    for(int i = 0; i < count; ++i)
      lanes[i] = p[i];
    return _mm_loadu_ps(lanes);
  }
  static void Store(float* p, F r) { _mm_storeu_ps(p, r); }
  static void StoreFirst(float* p, F r, int count) {
    float lanes[4];
    _mm_storeu_ps(lanes, r);
    for(int i = 0; i < count; ++i)
      p[i] = lanes[i];
  }
  static F Fma(F a, F b, F acc) { return _mm_add_ps(_mm_mul_ps(a, b), acc); }
  static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F Add(F a, F b) { return _mm_add_ps(a, b); }
  static F Max(F a, F b) { return _mm_max_ps(a, b); }

  static float Sum(F r) {
    float lanes[4];
    _mm_storeu_ps(lanes, r);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
  static __m128 Sum4(F r0, F r1, F r2, F r3) {
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return _mm_add_ps(_mm_add_ps(r0, r1), _mm_add_ps(r2, r3));
  }
};

}  // namespace
}  // namespace cpu
}  // namespace valtren
