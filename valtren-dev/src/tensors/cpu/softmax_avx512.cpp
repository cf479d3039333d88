// Sixteen lanes; the last partial group of a row goes through masked loads and stores.
#include "tensors/cpu/softmax_kernels.h"
#include "tensors/cpu/exp_avx512.h"

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace avx512 {

namespace {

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
  // Four running maxima: one would wait on the previous comparison at every step of a long row
  // (an output layer's). The maximum of ordinary numbers is the same whatever the grouping.
  __m512 m = _mm512_set1_ps(x[0]), m1 = m, m2 = m, m3 = m;
  int i = 0;
  for(; i + 64 <= full; i += 64) {
    m = _mm512_max_ps(m, _mm512_loadu_ps(x + i));
    m1 = _mm512_max_ps(m1, _mm512_loadu_ps(x + i + 16));
    m2 = _mm512_max_ps(m2, _mm512_loadu_ps(x + i + 32));
    m3 = _mm512_max_ps(m3, _mm512_loadu_ps(x + i + 48));
  }
  m = _mm512_max_ps(_mm512_max_ps(m, m1), _mm512_max_ps(m2, m3));
  for(; i < full; i += 16)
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
