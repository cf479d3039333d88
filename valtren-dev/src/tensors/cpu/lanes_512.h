#pragma once

// Sixteen float lanes (AVX-512F) for the kernels written once over lane traits. Include only
// from files built with the avx512 flags (named *_avx512.cpp); internal linkage, so no inline
// code built for this set is shared with a file built for another.

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace {

struct Lanes512 {
  using F = __m512;
  using I = __m512i;
  using Mask = __mmask16;
  static constexpr int kFloats = 16;
  // Four running maxima: one would wait on the previous comparison at every step of a long row
  // (an output layer's).
  static constexpr int kMaxChains = 4;

  static F Load(const float* p) { return _mm512_loadu_ps(p); }
  static void Store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static F Set1(float x) { return _mm512_set1_ps(x); }
  static F Zero() { return _mm512_setzero_ps(); }
  static F Bits(std::uint32_t pattern) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(pattern))); }

  static F Add(F a, F b) { return _mm512_add_ps(a, b); }
  static F Sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F Mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F Div(F a, F b) { return _mm512_div_ps(a, b); }
  static F Min(F a, F b) { return _mm512_min_ps(a, b); }
  static F Max(F a, F b) { return _mm512_max_ps(a, b); }
  // The largest integer not above a (|a| < 2^31): the four-lane kernel's truncation, less one where
  // that lies above a, in one instruction.
  static F Floor(F a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }

  static I TruncateToInt(F a) { return _mm512_cvttps_epi32(a); }
  // 2^n for the integers n (biased and moved into the exponent field).
  static F PowerOfTwo(I n) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n, _mm512_set1_epi32(127)), 23));
  }

  // Lanes below n (0 <= n <= 16).
  static Mask FirstLanes(int n) { return static_cast<Mask>((1u << n) - 1u); }
  // Masked-out lanes read as zero (and are not touched in memory).
  static F LoadMasked(Mask m, const float* p) { return _mm512_maskz_loadu_ps(m, p); }
  // Masked-out lanes keep `fallback`.
  static F LoadMaskedOr(F fallback, Mask m, const float* p) { return _mm512_mask_loadu_ps(fallback, m, p); }
  static void StoreMasked(float* p, Mask m, F v) { _mm512_mask_storeu_ps(p, m, v); }
  static F ZeroOutside(Mask m, F v) { return _mm512_maskz_mov_ps(m, v); }

  // The float products: four rows of A against four vectors of a row of B, or four rows of A
  // dotted with four rows of B, use 16 of the 32 registers.
  static constexpr int columnVectors(int rows) { return rows == 1 ? 8 : rows == 2 ? 6 : 4; }
  // Packed weights: rows of A per block (at most), and panels of two vectors per block for that
  // many rows, so that the accumulators fill most of the registers; one or two rows, which wait on
  // the weights rather than on their multiply-adds, take them far apart (packed_prod_loops.h).
  static constexpr int kPackedRows = 8;
  static constexpr int packedPanels(int rows) {
    return rows == 1 ? 2 : rows == 2 ? 4 : rows == 3 ? 3 : rows <= 6 ? 2 : 1;
  }
  static constexpr int kDotRows = 4;

  static F LoadFirst(const float* p, int count) { return LoadMasked(FirstLanes(count), p); }
  static void StoreFirst(float* p, F r, int count) { StoreMasked(p, FirstLanes(count), r); }
  static F Fma(F a, F b, F acc) { return _mm512_fmadd_ps(a, b, acc); }
  static float Sum(F r) { return _mm512_reduce_add_ps(r); }
  // Pairwise adds within each 128-bit lane leave the four sums of the low and of the high lanes.
  static __m128 Sum4(F r0, F r1, F r2, F r3) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(Halves(r0), Halves(r1)), _mm256_hadd_ps(Halves(r2), Halves(r3)));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  }

private:
  static __m256 Halves(F r) {
    return _mm256_add_ps(_mm512_castps512_ps256(r), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(r), 1)));
  }
};

}  // namespace
}  // namespace cpu
}  // namespace valtren
