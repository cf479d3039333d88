// Sixteen lanes; the last partial group of a row goes through masked loads and stores.
#include "tensors/cpu/softmax_kernels.h"

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace avx512 {

namespace {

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

inline float maxOfLanes(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  float m = lanes[0];
  for(int i = 1; i < 16; ++i)
    m = lanes[i] > m ? lanes[i] : m;
  return m;
}

inline float sumOfLanes(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  float s = 0.0f;
  for(int i = 0; i < 16; ++i)
    s += lanes[i];
  return s;
}

inline float rowMax(const float* x, int full, __mmask16 tail) {
  __m512 m = _mm512_set1_ps(x[0]);
  for(int i = 0; i < full; i += 16)
    m = _mm512_max_ps(m, _mm512_loadu_ps(x + i));
  if(tail)
    m = _mm512_max_ps(m, _mm512_mask_loadu_ps(m, tail, x + full));
  return maxOfLanes(m);
}

// y = x - max, returns the sum of exp(y); with `keepExp` y = exp(x - max) instead.
template <bool keepExp> inline float shiftedExpSum(const float* x, float* y, int full, __mmask16 tail) {
  const __m512 m = _mm512_set1_ps(rowMax(x, full, tail));
  __m512 s = _mm512_setzero_ps();
  for(int i = 0; i < full; i += 16) {
    __m512 d = _mm512_sub_ps(_mm512_loadu_ps(x + i), m);
    __m512 e = exp16(d);
    _mm512_storeu_ps(y + i, keepExp ? e : d);
    s = _mm512_add_ps(s, e);
  }
  if(tail) {
    __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(tail, x + full), m);
    __m512 e = _mm512_maskz_mov_ps(tail, exp16(d));
    _mm512_mask_storeu_ps(y + full, tail, keepExp ? e : d);
    s = _mm512_add_ps(s, e);
  }
  return sumOfLanes(s);
}

inline __mmask16 firstLanes(int n) { return static_cast<__mmask16>((1u << n) - 1u); }

}  // namespace

void SoftmaxRows(const float* in, float* out, int rows, int cols) {
  const int full = cols / 16 * 16;
  const __mmask16 tail = firstLanes(cols - full);
  for(int r = 0; r < rows; ++r, in += cols, out += cols) {
    const __m512 s = _mm512_set1_ps(shiftedExpSum<true>(in, out, full, tail));
    for(int i = 0; i < full; i += 16)
      _mm512_storeu_ps(out + i, _mm512_div_ps(_mm512_loadu_ps(out + i), s));
    if(tail)
      _mm512_mask_storeu_ps(out + full, tail, _mm512_div_ps(_mm512_maskz_loadu_ps(tail, out + full), s));
  }
}

void LogSoftmaxRows(const float* in, float* out, int rows, int cols) {
  const int full = cols / 16 * 16;
  const __mmask16 tail = firstLanes(cols - full);
  for(int r = 0; r < rows; ++r, in += cols, out += cols) {
    const __m512 l = _mm512_set1_ps(logOfRowSum(shiftedExpSum<false>(in, out, full, tail)));
    for(int i = 0; i < full; i += 16)
      _mm512_storeu_ps(out + i, _mm512_sub_ps(_mm512_loadu_ps(out + i), l));
    if(tail)
      _mm512_mask_storeu_ps(out + full, tail, _mm512_sub_ps(_mm512_maskz_loadu_ps(tail, out + full), l));
  }
}

}  // namespace avx512
}  // namespace cpu
}  // namespace valtren
