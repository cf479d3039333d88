#pragma once

// Eight float lanes (AVX2) for the kernels written once over lane traits, and Lanes256Fma, the same
// with fused multiply-adds and the float products' blocking. Include only from files built with
// the avx2 flags (named *_avx2.cpp; *_avx2fma.cpp for Lanes256Fma); internal linkage, so no inline
// code built for this set is shared with a file built for another.

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace {

struct Lanes256 {
  using F = __m256;
  using I = __m256i;
  using Mask = __m256i;  // a lane counts when its sign bit is set
  static constexpr int kFloats = 8;
  // Running maxima over a long row: one is enough at this width.
  static constexpr int kMaxChains = 1;

  static F Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static F Set1(float x) { return _mm256_set1_ps(x); }
  static F Zero() { return _mm256_setzero_ps(); }
  static F Bits(std::uint32_t pattern) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(pattern))); }

  static F Add(F a, F b) { return _mm256_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm256_div_ps(a, b); }
  static F Min(F a, F b) { return _mm256_min_ps(a, b); }
  static F Max(F a, F b) { return _mm256_max_ps(a, b); }
  // The largest integer not above a (|a| < 2^31): the four-lane kernel's truncation, less one where
  // that lies above a, in one instruction.
  static F Floor(F a) { return _mm256_floor_ps(a); }

  static I TruncateToInt(F a) { return _mm256_cvttps_epi32(a); }
  // 2^n for the integers n (biased and moved into the exponent field).
  static F PowerOfTwo(I n) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
  }

  // Lanes below n (0 <= n <= 8).
  static Mask FirstLanes(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // Masked-out lanes read as zero (and are not touched in memory).
  static F LoadMasked(Mask m, const float* p) { return _mm256_maskload_ps(p, m); }
  // Masked-out lanes keep `fallback`.
  static F LoadMaskedOr(F fallback, Mask m, const float* p) {
    return _mm256_blendv_ps(fallback, _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
  }
  static void StoreMasked(float* p, Mask m, F v) { _mm256_maskstore_ps(p, m, v); }
  static F ZeroOutside(Mask m, F v) { return _mm256_and_ps(v, _mm256_castsi256_ps(m)); }
};

#ifdef __FMA__
// 16 registers hold four rows of A against two vectors of a row of B, or two rows of A dotted with
// four rows of B.
struct Lanes256Fma : Lanes256 {
  static constexpr int columnVectors(int rows) { return rows == 1 ? 8 : rows == 2 ? 4 : rows == 3 ? 3 : 2; }
  // Packed weights: rows of A per block (at most), and panels of two vectors per block for that
  // many rows, so that the accumulators fill most of the registers; one or two rows, which wait on
  // the weights rather than on their multiply-adds, take them far apart (packed_prod_loops.h).
  static constexpr int kPackedRows = 6;
  static constexpr int packedPanels(int rows) { return rows == 1 ? 2 : rows == 2 ? 3 : rows == 3 ? 2 : 1; }
  static constexpr int kDotRows = 2;

  // The products' row tails take their mask from a table: one load, where FirstLanes compares.
  static Mask FirstOf(int count) {
    static const std::int32_t ones[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ones + 8 - count));
  }
  static F LoadFirst(const float* p, int count) { return LoadMasked(FirstOf(count), p); }
  static void StoreFirst(float* p, F r, int count) { StoreMasked(p, FirstOf(count), r); }
  static F Fma(F a, F b, F acc) { return _mm256_fmadd_ps(a, b, acc); }

  static float Sum(F r) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
    s = _mm_hadd_ps(s, s);
    return _mm_cvtss_f32(_mm_hadd_ps(s, s));
  }
  // Pairwise adds within each 128-bit lane leave the four sums of the low and of the high lanes.
  static __m128 Sum4(F r0, F r1, F r2, F r3) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(r0, r1), _mm256_hadd_ps(r2, r3));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  }
};
#endif

}  // namespace
}  // namespace cpu
}  // namespace valtren
