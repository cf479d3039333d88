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
  // t - 1 in the lanes where t > f.
  static F DecrementWhereAbove(F t, F f) {
    return _mm512_mask_sub_ps(t, _mm512_cmp_ps_mask(t, f, _CMP_GT_OS), t, _mm512_set1_ps(1.0f));
  }

  static I TruncateToInt(F a) { return _mm512_cvttps_epi32(a); }
  static F ToFloat(I a) { return _mm512_cvtepi32_ps(a); }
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
};

}  // namespace
}  // namespace cpu
}  // namespace valtren
