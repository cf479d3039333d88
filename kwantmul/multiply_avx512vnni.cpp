// 8-bit multiply and bias kernels for the AVX512VNNI level: the byte dot product adds four
// products into each 32-bit lane with signed 32-bit saturation, in one instruction. Their
// totals are the lane-wise saturating ones; where those cannot saturate, exact forms that give
// the same totals faster take over (row panels, multiply_panels.h, and the offset form below).

#include "kwantmul/multiply_checks.h"
#include "kwantmul/multiply_ops_512.h"
#include "kwantmul/multiply_panels.h"
#include "kwantmul/multiply_variants.h"

namespace kwantmul {
namespace {

struct SignedDot8x512 : SignSplitBytes512 {
  static KWANTMUL_INLINE Reg Step(Reg acc, const Operand& a, Reg b) {
    return _mm512_dpbusds_epi32(acc, a.magnitude, WithSignOf(a, b));
  }
};

// The same totals without the per-product sign transfer: (a + 128) times b, less 128 times the
// column sums. The sums here are exact (wrapping, never saturating), which equals the
// saturating form as long as none of its lanes can reach 2^31: a step adds less than
// 4 * 128 * 128 = 2^16 to a lane, so up to 2^15 - 1 steps (B holding no -128, as prepared B
// never does). The column sums cost a pass over each block of B, paid back from a few rows on.
struct SignedOffsetDot8x512 : Base512 {
  using A = int8_t;
  using B = int8_t;
  using Operand = __m512i;
  static constexpr uint32_t kW = 64;
  static constexpr int kRows = 3;
  static constexpr uint32_t kMaxWidth = ((uint32_t{1} << 15) - 1) * kW;
  static constexpr uint32_t kMinRows = 4;

  static KWANTMUL_INLINE Operand LoadA(const int8_t* base, size_t offset) {
    return _mm512_xor_si512(_mm512_loadu_si512(base + offset), _mm512_set1_epi8(-128));
  }
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) { return _mm512_dpbusd_epi32(acc, a, b); }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}

  struct Block {
    __m256i minus128Sums;

    KWANTMUL_INLINE Block(const int8_t* block, size_t steps) {
      const __m512i ones = _mm512_set1_epi8(1);
      __m512i sums[8];
      for (auto& s : sums) s = _mm512_setzero_si512();
      for (size_t g = 0; g < steps; ++g, block += 8 * kW) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) sums[k] = _mm512_dpbusd_epi32(sums[k], ones, LoadB(block + k * kW));
      }
      minus128Sums = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(Reduce512(sums), 7));
    }
    KWANTMUL_INLINE Totals Correct(Totals totals) const { return _mm256_add_epi32(totals, minus128Sums); }
  };
};

struct ShiftedDot8x512 : ShiftedBytes512 {
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) { return _mm512_dpbusds_epi32(acc, a, b); }
};

// 16-bit: the word dot product adds both products of a pair to the lane, which is the same
// modulo 2^32 as adding their wrapped sum.
struct Int16Dot16x512 : Words512 {
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) { return _mm512_dpwssd_epi32(acc, a, b); }
};

}  // namespace

namespace avx512vnni {
namespace {

template <class Callback>
void MultiplySigned(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    Callback callback) {
  CheckMultiplySizes("Multiply8", width, B_cols, SignedDot8x512::kW);
  if (PanelsFit(A_rows, width)) {
    MultiplyPanels(A, B, A_rows, width, B_cols, callback);
  } else if (width <= SignedOffsetDot8x512::kMaxWidth && A_rows >= SignedOffsetDot8x512::kMinRows) {
    MultiplyBlocks<SignedOffsetDot8x512>(A, B, A_rows, width, B_cols, callback);
  } else {
    MultiplyBlocks<SignedDot8x512>(A, B, A_rows, width, B_cols, callback);
  }
}

}  // namespace

void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                ScaleAndStore callback) {
  CheckMultiplySizes("Multiply16", width, B_cols, Int16Dot16x512::kW);
  MultiplyBlocks<Int16Dot16x512>(A, B, A_rows, width, B_cols, callback);
}

void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("Multiply16", width, B_cols, Int16Dot16x512::kW);
  MultiplyBlocks<Int16Dot16x512>(A, B, A_rows, width, B_cols, callback);
}

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAndStore callback) {
  MultiplySigned(A, B, A_rows, width, B_cols, callback);
}

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAddBiasAndStore callback) {
  MultiplySigned(A, B, A_rows, width, B_cols, callback);
}

void MultiplyShift8(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("MultiplyShift8", width, B_cols, ShiftedDot8x512::kW);
  if (PanelsFit(A_rows, width)) {
    MultiplyShiftPanels(A, B, A_rows, width, B_cols, callback);
  } else {
    MultiplyBlocks<ShiftedDot8x512>(A, B, A_rows, width, B_cols, callback);
  }
}

void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("PrepareBias8", width, B_cols, ShiftedDot8x512::kW);
  SumColumns<ShiftedDot8x512>(B, width, B_cols, callback);
}

void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAndStore callback) {
  CheckMultiplySizes("PrepareBias8", width, B_cols, ShiftedDot8x512::kW);
  SumColumns<ShiftedDot8x512>(B, width, B_cols, callback);
}

}  // namespace avx512vnni
}  // namespace kwantmul
