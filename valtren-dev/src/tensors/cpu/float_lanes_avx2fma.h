#pragma once

// Eight float lanes of AVX2 with fused multiply-adds; partial vectors through masked moves.
// Included only by the kernel files compiled for this instruction set; the unnamed namespace keeps
// every instantiation inside its own file.

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace {

struct Lanes8 {
  typedef __m256 Reg;
  static constexpr int kWidth = 8;
  static constexpr int columnVectors(int rows) { return rows == 1 ? 8 : rows == 2 ? 4 : rows == 3 ? 3 : 2; }
  // Packed weights: rows of A per block (at most), and panels of two vectors per block for that
  // many rows, so that the accumulators fill most of the registers.
  static constexpr int kPackedRows = 6;
  static constexpr int packedPanels(int rows) { return rows == 1 ? 4 : rows == 2 ? 3 : rows == 3 ? 2 : 1; }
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
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }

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
}  // namespace cpu
}  // namespace valtren
