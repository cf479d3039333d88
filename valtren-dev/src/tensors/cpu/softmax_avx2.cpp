// Eight lanes; the last partial group of a row goes through masked loads and stores.
#include "tensors/cpu/softmax_kernels.h"
#include "tensors/cpu/exp_avx2.h"

#include <immintrin.h>

#include <cstdint>

namespace valtren {
namespace cpu {
namespace avx2 {

namespace {

// Lanes below n set.
inline __m256i firstLanes(int n) {
  static const std::int32_t ones[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ones + 8 - n));
}

inline float maxOfLanes(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  float m = lanes[0];
  for(int i = 1; i < 8; ++i)
    m = lanes[i] > m ? lanes[i] : m;
  return m;
}

inline float sumOfLanes(__m256 v) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  float s = 0.0f;
  for(int i = 0; i < 8; ++i)
    s += lanes[i];
  return s;
}

inline float rowMax(const float* x, int full, int tail, __m256i tailMask) {
  __m256 m = _mm256_set1_ps(x[0]);
  for(int i = 0; i < full; i += 8)
    m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
  if(tail > 0)
    m = _mm256_max_ps(m, _mm256_blendv_ps(m, _mm256_maskload_ps(x + full, tailMask), _mm256_castsi256_ps(tailMask)));
  return maxOfLanes(m);
}

// y = x - max, returns the sum of exp(y); with `keepExp` y = exp(x - max) instead.
template <bool keepExp> inline float shiftedExpSum(const float* x, float* y, int full, int tail, __m256i tailMask) {
  const __m256 m = _mm256_set1_ps(rowMax(x, full, tail, tailMask));
  __m256 s = _mm256_setzero_ps();
  for(int i = 0; i < full; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
    __m256 e = exp8(d);
    _mm256_storeu_ps(y + i, keepExp ? e : d);
    s = _mm256_add_ps(s, e);
  }
  if(tail > 0) {
    __m256 d = _mm256_sub_ps(_mm256_maskload_ps(x + full, tailMask), m);
    __m256 e = _mm256_and_ps(exp8(d), _mm256_castsi256_ps(tailMask));
    _mm256_maskstore_ps(y + full, tailMask, keepExp ? e : d);
    s = _mm256_add_ps(s, e);
  }
  return sumOfLanes(s);
}

}  // namespace

void SoftmaxRows(const float* in, float* out, int rows, int cols) {
  const int full = cols / 8 * 8, tail = cols - full;
  const __m256i tailMask = firstLanes(tail);
  for(int r = 0; r < rows; ++r, in += cols, out += cols) {
    const __m256 s = _mm256_set1_ps(shiftedExpSum<true>(in, out, full, tail, tailMask));
    for(int i = 0; i < full; i += 8)
      _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_loadu_ps(out + i), s));
    if(tail > 0)
      _mm256_maskstore_ps(out + full, tailMask, _mm256_div_ps(_mm256_maskload_ps(out + full, tailMask), s));
  }
}

void LogSoftmaxRows(const float* in, float* out, int rows, int cols) {
  const int full = cols / 8 * 8, tail = cols - full;
  const __m256i tailMask = firstLanes(tail);
  for(int r = 0; r < rows; ++r, in += cols, out += cols) {
    const __m256 l = _mm256_set1_ps(logOfRowSum(shiftedExpSum<false>(in, out, full, tail, tailMask)));
    for(int i = 0; i < full; i += 8)
      _mm256_storeu_ps(out + i, _mm256_sub_ps(_mm256_loadu_ps(out + i), l));
    if(tail > 0)
      _mm256_maskstore_ps(out + full, tailMask, _mm256_sub_ps(_mm256_maskload_ps(out + full, tailMask), l));
  }
}

}  // namespace avx2
}  // namespace cpu
}  // namespace valtren
