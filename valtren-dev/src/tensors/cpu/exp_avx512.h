#pragma once

// The four-lane exponential of functional/math.h, step for step, sixteen lanes at a time, so
// that the wide kernels give the four-lane kernels' bits. Only for files built with the avx512
// flags (named *_avx512.cpp).

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace avx512 {

inline __m512 bits(std::uint32_t pattern) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(pattern))); }

// The four-lane exponential's steps, sixteen lanes at a time.
inline __m512 exp16(__m512 input) {
  const __m512 one = _mm512_set1_ps(1.0f);
  __m512 x = _mm512_min_ps(input, bits(0x42B0C0A5));
  x = _mm512_max_ps(x, bits(0xC2B0C0A5));

  __m512 f = _mm512_add_ps(_mm512_mul_ps(x, bits(0x3FB8AA3B)), _mm512_set1_ps(0.5f));
  __m512 t = _mm512_cvtepi32_ps(_mm512_cvttps_epi32(f));
  t = _mm512_mask_sub_ps(t, _mm512_cmp_ps_mask(t, f, _CMP_GT_OS), t, one);

  __m512 r = _mm512_sub_ps(x, _mm512_mul_ps(t, bits(0x3F318000)));
  r = _mm512_sub_ps(r, _mm512_mul_ps(t, bits(0xB95E8083)));

  __m512 z = _mm512_mul_ps(r, r);
  __m512 p = bits(0x39506967);
  p = _mm512_add_ps(_mm512_mul_ps(p, r), bits(0x3AB743CE));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), bits(0x3C088908));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), bits(0x3D2AA9C1));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), bits(0x3E2AAAAA));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), bits(0x3F000000));
  __m512 y = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(p, z), r), one);

  __m512i n = _mm512_cvttps_epi32(t);
  __m512 pow2 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n, _mm512_set1_epi32(127)), 23));
  return _mm512_mul_ps(y, pow2);
}

}  // namespace avx512
}  // namespace cpu
}  // namespace valtren
