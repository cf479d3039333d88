#pragma once
// 128-bit register operations, SSE2 instructions only (the SSSE3 files reuse them).
// Include only from kernel files of that width; everything here has internal linkage so
// each kernel file keeps its own copy compiled with its own flags.

#include <emmintrin.h>

#include <cstddef>

namespace kwantmul {
namespace {

struct Register128 {
  using F = __m128;
  using I = __m128i;
  static constexpr unsigned kBytes = 16;
  static constexpr unsigned kFloats = 4;

  static F LoadF(const float* p) { return _mm_loadu_ps(p); }
  static F Set1(float x) { return _mm_set1_ps(x); }
  static F ZeroF() { return _mm_setzero_ps(); }
  static F Add(F a, F b) { return _mm_add_ps(a, b); }
  static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F Max(F a, F b) { return _mm_max_ps(a, b); }
  static F Abs(F a) { return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))); }
  static float HorizontalMax(F v) {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
  }
  static float HorizontalSum(F v) {
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(v, _mm_shuffle_ps(v, v, 1)));
  }

  // Current rounding mode (nearest, ties to even); NaN and overflow give INT32_MIN.
  static I Convert(F a) { return _mm_cvtps_epi32(a); }
  static I Load(const void* p) { return _mm_loadu_si128(static_cast<const I*>(p)); }
  static void Store(void* p, I v) { _mm_storeu_si128(static_cast<I*>(p), v); }

  // int32 registers in element order to one register of saturated int16 in the same order.
  static I Pack16(I a, I b) { return _mm_packs_epi32(a, b); }
  // Four int32 registers to saturated int8 in order, -128 raised to -127.
  static I Pack8(I a, I b, I c, I d) {
    const I floor = _mm_set1_epi16(-127);
    return _mm_packs_epi16(_mm_max_epi16(_mm_packs_epi32(a, b), floor),
                           _mm_max_epi16(_mm_packs_epi32(c, d), floor));
  }
  static I AddByte127(I v) { return _mm_add_epi8(v, _mm_set1_epi8(127)); }

  // Lane l (the only one here) holds the 8 quantised floats at row + l * laneStride.
  static I QuantizeRowLanes16(const float* row, size_t /*laneStride*/, F mult) {
    return _mm_packs_epi32(Convert(Mul(LoadF(row), mult)), Convert(Mul(LoadF(row + 4), mult)));
  }
  // Per lane: the int16 units of x and y narrowed to int8 (floor -127) and interleaved x0 y0 x1 y1 ...
  static I InterleaveRowPairs8(I x, I y) {
    const I v = _mm_unpacklo_epi8(_mm_packs_epi16(x, x), _mm_packs_epi16(y, y));
    return _mm_sub_epi8(v, _mm_cmpeq_epi8(v, _mm_set1_epi8(-128)));
  }

  static I UnpackLo16(I a, I b) { return _mm_unpacklo_epi16(a, b); }
  static I UnpackHi16(I a, I b) { return _mm_unpackhi_epi16(a, b); }
  static I UnpackLo32(I a, I b) { return _mm_unpacklo_epi32(a, b); }
  static I UnpackHi32(I a, I b) { return _mm_unpackhi_epi32(a, b); }
  static I UnpackLo64(I a, I b) { return _mm_unpacklo_epi64(a, b); }
  static I UnpackHi64(I a, I b) { return _mm_unpackhi_epi64(a, b); }
};

}  // namespace
}  // namespace kwantmul
