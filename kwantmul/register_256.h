#pragma once
// 256-bit register operations (AVX2). Include only from _avx2 kernel files; internal linkage.

#include <immintrin.h>

#include <cstddef>

namespace kwantmul {
namespace {

struct Register256 {
  using F = __m256;
  using I = __m256i;
  static constexpr unsigned kBytes = 32;
  static constexpr unsigned kFloats = 8;

  static F LoadF(const float* p) { return _mm256_loadu_ps(p); }
  static F Set1(float x) { return _mm256_set1_ps(x); }
  static F ZeroF() { return _mm256_setzero_ps(); }
  static F Add(F a, F b) { return _mm256_add_ps(a, b); }
  static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F Max(F a, F b) { return _mm256_max_ps(a, b); }
  static F Abs(F a) { return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))); }
  static float HorizontalMax(F v) {
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
  }
  static float HorizontalSum(F v) {
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
  }

  static I Convert(F a) { return _mm256_cvtps_epi32(a); }
  static I Load(const void* p) { return _mm256_loadu_si256(static_cast<const I*>(p)); }
  static void Store(void* p, I v) { _mm256_storeu_si256(static_cast<I*>(p), v); }

  // The packs work within 128-bit lanes; the permutations restore element order.
  static I Pack16(I a, I b) { return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8); }
  static I Pack8(I a, I b, I c, I d) {
    const I packed = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    const I ordered = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return _mm256_max_epi8(ordered, _mm256_set1_epi8(-127));
  }
  static I AddByte127(I v) { return _mm256_add_epi8(v, _mm256_set1_epi8(127)); }

  static I QuantizeRowLanes16(const float* row, size_t laneStride, F mult) {
    const F lo = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row)), _mm_loadu_ps(row + laneStride), 1);
    const F hi =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row + 4)), _mm_loadu_ps(row + laneStride + 4), 1);
    return _mm256_packs_epi32(Convert(Mul(lo, mult)), Convert(Mul(hi, mult)));
  }
  static I InterleaveRowPairs8(I x, I y) {
    const I v = _mm256_unpacklo_epi8(_mm256_packs_epi16(x, x), _mm256_packs_epi16(y, y));
    return _mm256_max_epi8(v, _mm256_set1_epi8(-127));
  }

  static I UnpackLo16(I a, I b) { return _mm256_unpacklo_epi16(a, b); }
  static I UnpackHi16(I a, I b) { return _mm256_unpackhi_epi16(a, b); }
  static I UnpackLo32(I a, I b) { return _mm256_unpacklo_epi32(a, b); }
  static I UnpackHi32(I a, I b) { return _mm256_unpackhi_epi32(a, b); }
  static I UnpackLo64(I a, I b) { return _mm256_unpacklo_epi64(a, b); }
  static I UnpackHi64(I a, I b) { return _mm256_unpackhi_epi64(a, b); }
};

}  // namespace
}  // namespace kwantmul
