#pragma once

// Scalar and four-lane math of the element-wise functors. The scalar forms are the C library's
// float functions plus the stated branches; the four-lane exp, log and sin are branch-free
// polynomial approximations whose every step is one float32 operation in a fixed order, so the
// bits do not depend on the compiler (contraction is off for the whole build).

#include "functional/float32x4.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

namespace valtren {
namespace functional {

namespace lanes {
inline __m128 bits(std::uint32_t pattern) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(pattern))); }
inline __m128i ints(std::int32_t value) { return _mm_set1_epi32(value); }
}  // namespace lanes

// Clamps to +-88.37626 first (a NaN lane becomes the upper bound), so every result is finite:
// at most 2.4061436e+38, exactly +0 below about -87.68.
inline float32x4 expX4(float32x4 input) {
  using namespace lanes;
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 x = _mm_min_ps(input, bits(0x42B0C0A5));  // 88.37626
  x = _mm_max_ps(x, bits(0xC2B0C0A5));              // -88.37626

  // t = floor(x * log2(e) + 0.5)
  __m128 f = _mm_add_ps(_mm_mul_ps(x, bits(0x3FB8AA3B)), _mm_set1_ps(0.5f));
  __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(f));
  t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, f), one));

  // r = x - t * ln 2, with ln 2 in two parts
  __m128 r = _mm_sub_ps(x, _mm_mul_ps(t, bits(0x3F318000)));
  r = _mm_sub_ps(r, _mm_mul_ps(t, bits(0xB95E8083)));

  __m128 z = _mm_mul_ps(r, r);
  __m128 p = bits(0x39506967);
  p = _mm_add_ps(_mm_mul_ps(p, r), bits(0x3AB743CE));
  p = _mm_add_ps(_mm_mul_ps(p, r), bits(0x3C088908));
  p = _mm_add_ps(_mm_mul_ps(p, r), bits(0x3D2AA9C1));
  p = _mm_add_ps(_mm_mul_ps(p, r), bits(0x3E2AAAAA));
  p = _mm_add_ps(_mm_mul_ps(p, r), bits(0x3F000000));
  __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(p, z), r), one);

  // 2^t built in the exponent field
  __m128i n = _mm_cvttps_epi32(t);
  __m128 pow2 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, ints(127)), 23));
  return _mm_mul_ps(y, pow2);
}

// log(x) for x > 0; the all-ones NaN for x <= 0 (zero included); inputs below 2^-126 and NaN are
// taken as 2^-126 (-87.33655); +infinity gives 88.72284.
inline float32x4 logX4(float32x4 input) {
  using namespace lanes;
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 invalid = _mm_cmple_ps(input, _mm_setzero_ps());
  __m128 x = _mm_max_ps(input, bits(0x00800000));

  __m128i ix = _mm_castps_si128(x);
  __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(ix, 23), ints(127)));
  __m128 m = _mm_or_ps(_mm_and_ps(x, bits(0x807FFFFF)), bits(0x3F000000));

  e = _mm_add_ps(e, one);
  __m128 below = _mm_cmplt_ps(m, bits(0x3F3504F3));  // sqrt(1/2)
  __m128 u = _mm_add_ps(_mm_sub_ps(m, one), _mm_and_ps(m, below));
  e = _mm_sub_ps(e, _mm_and_ps(one, below));

  __m128 z = _mm_mul_ps(u, u);
  __m128 q = _mm_mul_ps(u, bits(0x3D9021BB));
  q = _mm_mul_ps(_mm_add_ps(q, bits(0xBDEBD1B8)), u);
  q = _mm_mul_ps(_mm_add_ps(q, bits(0x3DEF251A)), u);
  q = _mm_mul_ps(_mm_add_ps(q, bits(0xBDFE5D4F)), u);
  q = _mm_mul_ps(_mm_add_ps(q, bits(0x3E11E9BF)), u);
  q = _mm_mul_ps(_mm_add_ps(q, bits(0xBE2AAE50)), u);
  q = _mm_mul_ps(_mm_add_ps(q, bits(0x3E4CCEAC)), u);
  q = _mm_mul_ps(_mm_add_ps(q, bits(0xBE7FFFFC)), u);
  q = _mm_mul_ps(_mm_add_ps(q, bits(0x3EAAAAAA)), u);
  q = _mm_mul_ps(q, z);

  q = _mm_add_ps(q, _mm_mul_ps(e, bits(0xB95E8083)));
  q = _mm_sub_ps(q, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
  q = _mm_add_ps(q, u);
  q = _mm_add_ps(q, _mm_mul_ps(bits(0x3F318000), e));
  return _mm_or_ps(q, invalid);
}

// No range reduction beyond pi/4 steps in float32: accurate for moderate |x| only.
inline float32x4 sinX4(float32x4 input) {
  using namespace lanes;
  __m128 sign = _mm_and_ps(input, bits(0x80000000));
  __m128 a = _mm_and_ps(input, bits(0x7FFFFFFF));

  __m128i j = _mm_cvttps_epi32(_mm_mul_ps(a, bits(0x3FA2F983)));  // 4/pi
  j = _mm_and_si128(_mm_add_epi32(j, ints(1)), ints(~1));
  __m128 y = _mm_cvtepi32_ps(j);

  sign = _mm_xor_ps(sign, _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(j, ints(4)), 29)));
  __m128 sinePoly = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(j, ints(2)), _mm_setzero_si128()));

  __m128 r = _mm_add_ps(_mm_mul_ps(y, bits(0xBF490000)), a);
  r = _mm_add_ps(r, _mm_mul_ps(y, bits(0xB97DA000)));
  r = _mm_add_ps(r, _mm_mul_ps(y, bits(0xB3222169)));
  __m128 z = _mm_mul_ps(r, r);

  __m128 c = _mm_add_ps(_mm_mul_ps(z, bits(0x37CCF5CE)), bits(0xBAB6061A));
  c = _mm_add_ps(_mm_mul_ps(c, z), bits(0x3D2AAAA5));
  c = _mm_mul_ps(_mm_mul_ps(c, z), z);
  c = _mm_sub_ps(c, _mm_mul_ps(z, _mm_set1_ps(0.5f)));
  c = _mm_add_ps(c, _mm_set1_ps(1.0f));

  __m128 d = _mm_add_ps(_mm_mul_ps(z, bits(0xB94CA1F9)), bits(0x3C08839E));
  d = _mm_add_ps(_mm_mul_ps(d, z), bits(0xBE2AAAA3));
  d = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(d, z), r), r);

  __m128 result = _mm_add_ps(_mm_andnot_ps(sinePoly, c), _mm_and_ps(sinePoly, d));
  return _mm_xor_ps(result, sign);
}

// (e - 1) / (e + 1) with e = expX4(2x): exactly +-1 for large |x|, 1 for NaN.
inline float32x4 tanhX4(float32x4 x) {
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 e = expX4(_mm_mul_ps(_mm_set1_ps(2.0f), x));
  return _mm_div_ps(_mm_sub_ps(e, one), _mm_add_ps(e, one));
}

// e / (1 + e) with e = expX4(x), no split on the sign: 1 for NaN.
inline float32x4 sigmoidX4(float32x4 x) {
  __m128 e = expX4(x);
  return _mm_div_ps(e, _mm_add_ps(_mm_set1_ps(1.0f), e));
}

// The names other kernels know these functions by.
inline constexpr float32x4 (&expFloat32x4)(float32x4) = expX4;
inline constexpr float32x4 (&logFloat32x4)(float32x4) = logX4;
inline constexpr float32x4 (&vectorLog)(float32x4) = logX4;
inline constexpr float32x4 (&tanhFloat32x4)(float32x4) = tanhX4;
inline constexpr float32x4 (&sigmoidFloat32x4)(float32x4) = sigmoidX4;

// expf only ever sees a non-positive argument (or NaN), so nothing overflows.
inline float sigmoid(float x) {
  if(x > 0.0f)
    return 1.0f / (std::exp(-x) + 1.0f);
  float e = std::exp(x);
  return e / (e + 1.0f);
}

// log(exp(a) + exp(b)) without overflow; a NaN takes the second branch.
inline float logAddExp(float a, float b) {
  if(b > a)
    return std::log1p(std::exp(a - b)) + b;
  return std::log1p(std::exp(b - a)) + a;
}

}  // namespace functional
}  // namespace valtren
