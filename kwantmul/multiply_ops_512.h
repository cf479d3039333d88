#pragma once
// What the 512-bit multiply kernels share, AVX512BW: the reduction (folded to one
// 256-bit register of 8 column totals) and the 16-bit, signed 8-bit
// and shifted 8-bit families. Included by the AVX512BW and AVX512VNNI kernel files; internal
// linkage, see multiply_loop.h.

#ifndef __AVX512BW__
#error "multiply_ops_512.h needs AVX512BW"
#endif

#include <immintrin.h>

#include "kwantmul/callbacks.h"
#include "kwantmul/multiply_loop.h"
#include "kwantmul/multiply_writer_256.h"

namespace kwantmul {
namespace {

// Adds neighbouring partial sums of two registers into one: the even lanes (of 32, 64 or 128
// bits) come from a, the odd ones from b. Blends and one in-lane shuffle instead of two
// interleaves keep the reduction off the shuffle units the products compete for.
KWANTMUL_INLINE __m512i Combine32(__m512i a, __m512i b) {
  const __m512i keep = _mm512_mask_blend_epi32(0xAAAA, a, b);
  const __m512i swap = _mm512_mask_blend_epi32(0xAAAA, b, a);
  return _mm512_add_epi32(keep, _mm512_shuffle_epi32(swap, _MM_PERM_CDAB));
}
KWANTMUL_INLINE __m512i Combine64(__m512i a, __m512i b) {
  const __m512i keep = _mm512_mask_blend_epi64(0xAA, a, b);
  const __m512i swap = _mm512_mask_blend_epi64(0xAA, b, a);
  return _mm512_add_epi32(keep, _mm512_shuffle_epi32(swap, _MM_PERM_BADC));
}
KWANTMUL_INLINE __m512i Combine128(__m512i a, __m512i b) {
  const __m512i keep = _mm512_mask_blend_epi64(0xCC, a, b);
  const __m512i swap = _mm512_mask_blend_epi64(0xCC, b, a);
  return _mm512_add_epi32(keep, _mm512_shuffle_i64x2(swap, swap, _MM_SHUFFLE(2, 3, 0, 1)));
}

KWANTMUL_INLINE __m256i Reduce512(const __m512i (&acc)[8]) {
  // Per 128-bit lane: partial totals of columns 0 ... 3, and of 4 ... 7.
  const __m512i x = Combine64(Combine32(acc[0], acc[1]), Combine32(acc[2], acc[3]));
  const __m512i y = Combine64(Combine32(acc[4], acc[5]), Combine32(acc[6], acc[7]));
  // 128-bit lanes [x0 + x1, y0 + y1, x2 + x3, y2 + y3]; the two halves add up to [x, y].
  const __m512i s = Combine128(x, y);
  return _mm256_add_epi32(_mm512_castsi512_si256(s), _mm512_extracti64x4_epi64(s, 1));
}

struct Base512 {
  using Reg = __m512i;
  using Totals = __m256i;
  template <class Callback>
  using Writer = Writer256<Callback>;

  static KWANTMUL_INLINE Reg LoadB(const void* p) { return _mm512_loadu_si512(p); }
  static KWANTMUL_INLINE void Hold(Reg& r) { __asm__("" : "+v"(r)); }
  using Block = NoCorrection;
  static KWANTMUL_INLINE Totals Reduce(const Reg (&acc)[8]) { return Reduce512(acc); }
};

// A's magnitude and where A is negative; B is negated in those bytes. Bytes where A is 0
// keep B and contribute nothing.
struct SignSplit8x512 {
  __m512i magnitude;
  __mmask64 negative;
};

KWANTMUL_INLINE SignSplit8x512 SplitSign(const int8_t* p) {
  const __m512i a = _mm512_loadu_si512(p);
  return {_mm512_abs_epi8(a), _mm512_movepi8_mask(a)};
}

KWANTMUL_INLINE __m512i WithSignOf(const SignSplit8x512& a, __m512i b) {
  return _mm512_mask_sub_epi8(b, a.negative, _mm512_setzero_si512(), b);
}

// The operand layouts the 512-bit families share, AVX512BW and AVX512VNNI alike; a family adds
// its Step, and a Finish of its own where its accumulators need widening.
struct Words512 : Base512 {
  using A = int16_t;
  using B = int16_t;
  using Operand = __m512i;
  static constexpr uint32_t kW = 32;
  static constexpr int kRows = 3;

  static KWANTMUL_INLINE Operand LoadA(const int16_t* base, size_t offset) { return _mm512_loadu_si512(base + offset); }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

struct SignSplitBytes512 : Base512 {
  using A = int8_t;
  using B = int8_t;
  using Operand = SignSplit8x512;
  static constexpr uint32_t kW = 64;
  static constexpr int kRows = 3;

  static KWANTMUL_INLINE Operand LoadA(const int8_t* base, size_t offset) { return SplitSign(base + offset); }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

struct ShiftedBytes512 : Base512 {
  using A = uint8_t;
  using B = int8_t;
  using Operand = __m512i;
  static constexpr uint32_t kW = 64;
  static constexpr int kRows = 3;

  static KWANTMUL_INLINE Operand LoadA(const uint8_t* base, size_t offset) { return _mm512_loadu_si512(base + offset); }
  static KWANTMUL_INLINE Operand Ones() { return _mm512_set1_epi8(1); }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

struct Int16x512 : Words512 {
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) {
    return _mm512_add_epi32(acc, _mm512_madd_epi16(a, b));
  }
};

// Running 16-bit sums saturate at every step, widened to 32 bits once at the end.
struct Signed8x512 : SignSplitBytes512 {
  static KWANTMUL_INLINE Reg Step(Reg acc, const Operand& a, Reg b) {
    return _mm512_adds_epi16(acc, _mm512_maddubs_epi16(a.magnitude, WithSignOf(a, b)));
  }
  static KWANTMUL_INLINE void Finish(Reg (&acc)[8]) {
    const __m512i ones = _mm512_set1_epi16(1);
    for (auto& a : acc) a = _mm512_madd_epi16(a, ones);
  }
};

// Each byte pair saturates to 16 bits; the rest is exact.
struct Shifted8x512 : ShiftedBytes512 {
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) {
    return _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_maddubs_epi16(a, b), _mm512_set1_epi16(1)));
  }
};

}  // namespace
}  // namespace kwantmul
