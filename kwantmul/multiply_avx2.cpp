// 16-bit and 8-bit multiply and bias kernels for the AVX2 level.

#include <immintrin.h>

#include "kwantmul/callbacks.h"
#include "kwantmul/multiply_checks.h"
#include "kwantmul/multiply_loop.h"
#include "kwantmul/multiply_panels.h"
#include "kwantmul/multiply_variants.h"
#include "kwantmul/multiply_writer_256.h"

namespace kwantmul {
namespace {

// Per 128-bit lane: the lane sums of a, b, c and d, in that order.
KWANTMUL_INLINE __m256i SumLanes4(__m256i a, __m256i b, __m256i c, __m256i d) {
  // After this step ab holds a0 + a2, b0 + b2, a1 + a3, b1 + b3 in each 128-bit lane, and cd the
  // same for c and d. The 64-bit interleave then lines up the two halves of every sum, so one last
  // add finishes all four.
  const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
  const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
  return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

// The unpacks in SumLanes4 never cross a 128-bit lane, so low and high each hold two partial
// totals per column. The blend and the permute pair up those halves, leaving columns 0 to 3 in the
// lower lane and 4 to 7 in the upper.
KWANTMUL_INLINE __m256i Reduce256(const __m256i (&acc)[8]) {
  const __m256i low = SumLanes4(acc[0], acc[1], acc[2], acc[3]);
  const __m256i high = SumLanes4(acc[4], acc[5], acc[6], acc[7]);
  // [low.lane0 + low.lane1, high.lane1 + high.lane0]
  return _mm256_add_epi32(_mm256_blend_epi32(low, high, 0xF0), _mm256_permute2x128_si256(low, high, 0x21));
}

struct Base256 {
  using Reg = __m256i;
  using Totals = __m256i;
  template <class Callback>
  using Writer = Writer256<Callback>;

  static KWANTMUL_INLINE Reg LoadB(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static KWANTMUL_INLINE void Hold(Reg& r) { __asm__("" : "+x"(r)); }
  using Block = NoCorrection;
  static KWANTMUL_INLINE Totals Reduce(const Reg (&acc)[8]) { return Reduce256(acc); }
};

struct Int16x256 : Base256 {
  using A = int16_t;
  using B = int16_t;
  using Operand = __m256i;
  static constexpr uint32_t kW = 16;
  // One row already takes 8 accumulators of the 16 vector registers AVX2 has; a second row would
  // take all 16 and leave none for A and B.
  static constexpr int kRows = 1;

  static KWANTMUL_INLINE Operand LoadA(const int16_t* base, size_t offset) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + offset));
  }
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) {
    // Each 32-bit lane gains two adjacent products, and the sums wrap modulo 2^32 instead of
    // saturating.
    return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
  }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

// Running 16-bit sums saturate at every step; see the 128-bit family.
struct Signed8x256 : Base256 {
  using A = int8_t;
  using B = int8_t;
  // maddubs wants an unsigned first operand and a signed second one, so A is split: its magnitude
  // goes first and its sign moves onto B in Step. The magnitude of -128 is the byte 0x80, which
  // reads correctly as unsigned 128.
  struct Operand {
    __m256i magnitude;
    __m256i sign;
  };
  static constexpr uint32_t kW = 32;
  static constexpr int kRows = 1;

  static KWANTMUL_INLINE Operand LoadA(const int8_t* base, size_t offset) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + offset));
    return {_mm256_abs_epi8(a), a};
  }
  static KWANTMUL_INLINE Reg Step(Reg acc, const Operand& a, Reg b) {
    // For a = -3 and b = 5 this multiplies 3 by -5. B must hold no -128, because its negation
    // wraps back to -128. Without it a pair reaches at most 2 * 128 * 127 = 32512, which fits in
    // 16 bits, so only the running add can saturate.
    return _mm256_adds_epi16(acc, _mm256_maddubs_epi16(a.magnitude, _mm256_sign_epi8(b, a.sign)));
  }
  // Reduce adds 32-bit lanes, so the 16-bit sums have to be widened first; madd with ones adds
  // neighbouring pairs into such lanes.
  static KWANTMUL_INLINE void Finish(Reg (&acc)[8]) {
    const __m256i ones = _mm256_set1_epi16(1);
    for (auto& a : acc) a = _mm256_madd_epi16(a, ones);
  }
};

// Each byte pair saturates to 16 bits; the rest is exact.
struct Shifted8x256 : Base256 {
  using A = uint8_t;
  using B = int8_t;
  using Operand = __m256i;
  static constexpr uint32_t kW = 32;
  static constexpr int kRows = 1;

  static KWANTMUL_INLINE Operand LoadA(const uint8_t* base, size_t offset) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + offset));
  }
  static KWANTMUL_INLINE Operand Ones() { return _mm256_set1_epi8(1); }
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) {
    // Two products of 255 * 127 make 64770, which maddubs clamps to 32767. Widening at every step
    // keeps the running sum in 32 bits, so it does not clamp as Signed8x256 does.
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(a, b), _mm256_set1_epi16(1)));
  }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

}  // namespace

namespace avx2 {

void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                ScaleAndStore callback) {
  // The check must come first: MultiplyBlocks takes width / kW steps, so a width of 40 would run 2
  // steps of 16 and drop 8 elements.
  CheckMultiplySizes("Multiply16", width, B_cols, Int16x256::kW);
  MultiplyBlocks<Int16x256>(A, B, A_rows, width, B_cols, callback);
}

void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("Multiply16", width, B_cols, Int16x256::kW);
  MultiplyBlocks<Int16x256>(A, B, A_rows, width, B_cols, callback);
}

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAndStore callback) {
  CheckMultiplySizes("Multiply8", width, B_cols, Signed8x256::kW);
  MultiplyBlocks<Signed8x256>(A, B, A_rows, width, B_cols, callback);
}

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("Multiply8", width, B_cols, Signed8x256::kW);
  MultiplyBlocks<Signed8x256>(A, B, A_rows, width, B_cols, callback);
}

void MultiplyShift8(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("MultiplyShift8", width, B_cols, Shifted8x256::kW);
  // Both paths rely on the size check above. The panel path produces the whole output itself,
  // hence the return before the block walk.
  if (PanelsServe(A_rows, width)) {
    MultiplyShiftPanels(A, B, A_rows, width, B_cols, callback);
    return;
  }
  MultiplyBlocks<Shifted8x256>(A, B, A_rows, width, B_cols, callback);
}

void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("PrepareBias8", width, B_cols, Shifted8x256::kW);
  // Runs a single row of ones over B, so the callback receives one row of B_cols column sums,
  // written as row 0.
  SumColumns<Shifted8x256>(B, width, B_cols, callback);
}

void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAndStore callback) {
  CheckMultiplySizes("PrepareBias8", width, B_cols, Shifted8x256::kW);
  SumColumns<Shifted8x256>(B, width, B_cols, callback);
}

}  // namespace avx2
}  // namespace kwantmul
