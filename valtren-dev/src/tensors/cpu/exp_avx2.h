#pragma once

// The four-lane exponential of functional/math.h, step for step, eight lanes at a time, so
// that the wide kernels give the four-lane kernels' bits. Only for files built with the avx2
// flags (named *_avx2.cpp).

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace avx2 {

inline __m256 bits(std::uint32_t pattern) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(pattern))); }

// The four-lane exponential's steps, eight lanes at a time.
inline __m256 exp8(__m256 input) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 x = _mm256_min_ps(input, bits(0x42B0C0A5));
  x = _mm256_max_ps(x, bits(0xC2B0C0A5));

  __m256 f = _mm256_add_ps(_mm256_mul_ps(x, bits(0x3FB8AA3B)), _mm256_set1_ps(0.5f));
  __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(f));
  t = _mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(t, f, _CMP_GT_OS), one));

  __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(t, bits(0x3F318000)));
  r = _mm256_sub_ps(r, _mm256_mul_ps(t, bits(0xB95E8083)));

  __m256 z = _mm256_mul_ps(r, r);
  __m256 p = bits(0x39506967);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), bits(0x3AB743CE));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), bits(0x3C088908));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), bits(0x3D2AA9C1));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), bits(0x3E2AAAAA));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), bits(0x3F000000));
  __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, z), r), one);

  __m256i n = _mm256_cvttps_epi32(t);
  __m256 pow2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23));
  return _mm256_mul_ps(y, pow2);
}

}  // namespace avx2
}  // namespace cpu
}  // namespace valtren
