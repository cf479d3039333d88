#pragma once

// Sixteen float lanes of AVX-512F; partial vectors through masks.
// Included only by the kernel files compiled for this instruction set; the unnamed namespace keeps
// every instantiation inside its own file.

#include <immintrin.h>

namespace valtren {
namespace cpu {
namespace {

struct Lanes16 {
  typedef __m512 Reg;
  static constexpr int kWidth = 16;
  static constexpr int columnVectors(int rows) { return rows == 1 ? 8 : rows == 2 ? 6 : 4; }
  // Packed weights: rows of A per block (at most), and panels of two vectors per block for that
  // many rows, so that the accumulators fill most of the registers.
  static constexpr int kPackedRows = 8;
  static constexpr int packedPanels(int rows) { return rows <= 2 ? 4 : rows == 3 ? 3 : rows <= 6 ? 2 : 1; }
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
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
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
}  // namespace cpu
}  // namespace valtren
