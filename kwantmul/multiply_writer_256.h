#pragma once
// The output step of every kernel that folds its totals into one 256-bit register of 8 column
// totals (AVX2 and the 512-bit levels). Internal linkage, see multiply_loop.h.

#ifndef __AVX2__
#error "multiply_writer_256.h needs AVX2"
#endif

#include <immintrin.h>

#include "kwantmul/callbacks.h"
#include "kwantmul/multiply_loop.h"

namespace kwantmul {
namespace {

template <class Callback>
struct Writer256;

template <>
struct Writer256<ScaleAndStore> {
  __m256 multiplier;
  float* output;
  size_t columns;

  Writer256(ScaleAndStore callback, uint32_t B_cols)
      : multiplier(_mm256_set1_ps(callback.multiplier)), output(callback.output), columns(callback.rowLength(B_cols)) {}

  KWANTMUL_INLINE void operator()(__m256i totals, size_t row, uint32_t column) const {
    _mm256_storeu_ps(output + row * columns + column, _mm256_mul_ps(_mm256_cvtepi32_ps(totals), multiplier));
  }
};

template <>
struct Writer256<ScaleAddBiasAndStore> {
  __m256 multiplier;
  const float* bias;
  float* output;
  size_t columns;

  Writer256(ScaleAddBiasAndStore callback, uint32_t B_cols)
      : multiplier(_mm256_set1_ps(callback.multiplier)),
        bias(callback.bias),
        output(callback.output),
        columns(callback.rowLength(B_cols)) {}

  KWANTMUL_INLINE void operator()(__m256i totals, size_t row, uint32_t column) const {
    const __m256 scaled = _mm256_mul_ps(_mm256_cvtepi32_ps(totals), multiplier);
    _mm256_storeu_ps(output + row * columns + column, _mm256_add_ps(scaled, _mm256_loadu_ps(bias + column)));
  }
};

}  // namespace
}  // namespace kwantmul
