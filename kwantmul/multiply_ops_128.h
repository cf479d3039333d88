#pragma once
// What the 128-bit multiply kernels share, SSE2 only: the reduction to column totals,
// the output step (two steps of four columns per block) and the 16-bit family. Included by the
// SSE2 and SSSE3 kernel files; internal linkage, see multiply_loop.h.

#ifndef __SSE2__
#error "multiply_ops_128.h needs SSE2"
#endif

#include <emmintrin.h>

#include "kwantmul/callbacks.h"
#include "kwantmul/multiply_loop.h"

namespace kwantmul {
namespace {

// Columns c0 ... c0 + 3 and c0 + 4 ... c0 + 7.
struct Totals128 {
  __m128i low;
  __m128i high;
};

// The sums of the 32-bit lanes of a, b, c and d, in that order.
KWANTMUL_INLINE __m128i SumLanes4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

KWANTMUL_INLINE Totals128 Reduce128(const __m128i (&acc)[8]) {
  return {SumLanes4(acc[0], acc[1], acc[2], acc[3]), SumLanes4(acc[4], acc[5], acc[6], acc[7])};
}

template <class Callback>
struct Writer128;

template <>
struct Writer128<ScaleAndStore> {
  __m128 multiplier;
  float* output;
  size_t columns;

  Writer128(ScaleAndStore callback, uint32_t B_cols)
      : multiplier(_mm_set1_ps(callback.multiplier)), output(callback.output), columns(callback.rowLength(B_cols)) {}

  KWANTMUL_INLINE void operator()(Totals128 totals, size_t row, uint32_t column) const {
    float* out = output + row * columns + column;
    _mm_storeu_ps(out, _mm_mul_ps(_mm_cvtepi32_ps(totals.low), multiplier));
    _mm_storeu_ps(out + 4, _mm_mul_ps(_mm_cvtepi32_ps(totals.high), multiplier));
  }
};

template <>
struct Writer128<ScaleAddBiasAndStore> {
  __m128 multiplier;
  const float* bias;
  float* output;
  size_t columns;

  Writer128(ScaleAddBiasAndStore callback, uint32_t B_cols)
      : multiplier(_mm_set1_ps(callback.multiplier)),
        bias(callback.bias),
        output(callback.output),
        columns(callback.rowLength(B_cols)) {}

  KWANTMUL_INLINE void operator()(Totals128 totals, size_t row, uint32_t column) const {
    float* out = output + row * columns + column;
    const float* b = bias + column;
    _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(totals.low), multiplier), _mm_loadu_ps(b)));
    _mm_storeu_ps(out + 4, _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(totals.high), multiplier), _mm_loadu_ps(b + 4)));
  }
};

// Register operations every 128-bit family shares.
struct Base128 {
  using Reg = __m128i;
  using Totals = Totals128;
  template <class Callback>
  using Writer = Writer128<Callback>;

  static KWANTMUL_INLINE Reg LoadB(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static KWANTMUL_INLINE void Hold(Reg& r) { __asm__("" : "+x"(r)); }
  using Block = NoCorrection;
  static KWANTMUL_INLINE Totals Reduce(const Reg (&acc)[8]) { return Reduce128(acc); }
};

// 16-bit: exact products, pairs added into 32-bit lanes, wrapping sums.
struct Int16x128 : Base128 {
  using A = int16_t;
  using B = int16_t;
  using Operand = __m128i;
  static constexpr uint32_t kW = 8;
  static constexpr int kRows = 1;

  static KWANTMUL_INLINE Operand LoadA(const int16_t* base, size_t offset) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offset));
  }
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) { return _mm_add_epi32(acc, _mm_madd_epi16(a, b)); }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

}  // namespace
}  // namespace kwantmul
