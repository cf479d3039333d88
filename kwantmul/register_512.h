#pragma once
// 512-bit register operations (AVX-512 F, BW, DQ). Include only from _avx512bw or
// _avx512vnni kernel files; internal linkage.

#include <immintrin.h>

#include <cstddef>

namespace kwantmul {
namespace {

struct Register512 {
  using F = __m512;
  using I = __m512i;
  static constexpr unsigned kBytes = 64;
  static constexpr unsigned kFloats = 16;

  static F LoadF(const float* p) { return _mm512_loadu_ps(p); }
  static F Set1(float x) { return _mm512_set1_ps(x); }
  static F ZeroF() { return _mm512_setzero_ps(); }
  static F Add(F a, F b) { return _mm512_add_ps(a, b); }
  static F Mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F Max(F a, F b) { return _mm512_max_ps(a, b); }
  static F Abs(F a) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_set1_epi32(0x7fffffff)));
  }
  static float HorizontalMax(F v) {
    const __m256 q = _mm256_max_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
  }
  static float HorizontalSum(F v) {
    const __m256 q = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
  }

  static I Convert(F a) { return _mm512_cvtps_epi32(a); }
  static I Load(const void* p) { return _mm512_loadu_si512(p); }
  static void Store(void* p, I v) { _mm512_storeu_si512(p, v); }

  // Direct saturating narrowing keeps element order.
  static I Pack16(I a, I b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtsepi32_epi16(a)), _mm512_cvtsepi32_epi16(b), 1);
  }
  static I Pack8(I a, I b, I c, I d) {
    I v = _mm512_castsi128_si512(_mm512_cvtsepi32_epi8(a));
    v = _mm512_inserti32x4(v, _mm512_cvtsepi32_epi8(b), 1);
    v = _mm512_inserti32x4(v, _mm512_cvtsepi32_epi8(c), 2);
    v = _mm512_inserti32x4(v, _mm512_cvtsepi32_epi8(d), 3);
    return _mm512_max_epi8(v, _mm512_set1_epi8(-127));
  }
  static I AddByte127(I v) { return _mm512_add_epi8(v, _mm512_set1_epi8(127)); }

  static I QuantizeRowLanes16(const float* row, size_t laneStride, F mult) {
    F lo = _mm512_castps128_ps512(_mm_loadu_ps(row));
    F hi = _mm512_castps128_ps512(_mm_loadu_ps(row + 4));
    lo = _mm512_insertf32x4(lo, _mm_loadu_ps(row + laneStride), 1);
    hi = _mm512_insertf32x4(hi, _mm_loadu_ps(row + laneStride + 4), 1);
    lo = _mm512_insertf32x4(lo, _mm_loadu_ps(row + 2 * laneStride), 2);
    hi = _mm512_insertf32x4(hi, _mm_loadu_ps(row + 2 * laneStride + 4), 2);
    lo = _mm512_insertf32x4(lo, _mm_loadu_ps(row + 3 * laneStride), 3);
    hi = _mm512_insertf32x4(hi, _mm_loadu_ps(row + 3 * laneStride + 4), 3);
    return _mm512_packs_epi32(Convert(Mul(lo, mult)), Convert(Mul(hi, mult)));
  }
  static I InterleaveRowPairs8(I x, I y) {
    const I v = _mm512_unpacklo_epi8(_mm512_packs_epi16(x, x), _mm512_packs_epi16(y, y));
    return _mm512_max_epi8(v, _mm512_set1_epi8(-127));
  }

  static I UnpackLo16(I a, I b) { return _mm512_unpacklo_epi16(a, b); }
  static I UnpackHi16(I a, I b) { return _mm512_unpackhi_epi16(a, b); }
  static I UnpackLo32(I a, I b) { return _mm512_unpacklo_epi32(a, b); }
  static I UnpackHi32(I a, I b) { return _mm512_unpackhi_epi32(a, b); }
  static I UnpackLo64(I a, I b) { return _mm512_unpacklo_epi64(a, b); }
  static I UnpackHi64(I a, I b) { return _mm512_unpackhi_epi64(a, b); }
};

}  // namespace
}  // namespace kwantmul
