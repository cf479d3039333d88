#pragma once

// Four float lanes of the baseline instruction set, multiply then add (no fused multiply-add);
// partial vectors through a small buffer.
// Included only by the kernel files compiled for this instruction set; the unnamed namespace keeps
// every instantiation inside its own file.

#include <emmintrin.h>
#include <xmmintrin.h>

namespace valtren {
namespace cpu {
namespace {

struct Lanes4 {
  typedef __m128 Reg;
  static constexpr int kWidth = 4;
  static constexpr int columnVectors(int rows) { return rows == 1 ? 6 : rows == 2 ? 4 : rows == 3 ? 3 : 2; }
  // Packed weights: rows of A per block (at most), and panels of two vectors per block for that
  // many rows, so that the accumulators fill most of the registers.
  static constexpr int kPackedRows = 6;
  static constexpr int packedPanels(int rows) { return rows == 1 ? 4 : rows == 2 ? 3 : rows == 3 ? 2 : 1; }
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
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }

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
}  // namespace cpu
}  // namespace valtren
