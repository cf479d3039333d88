// 8-bit multiply and bias kernels for the AVX512VNNI level: the byte dot product adds four
// products into each 32-bit lane with signed 32-bit saturation, in one instruction.

#include "kwantmul/multiply_checks.h"
#include "kwantmul/multiply_ops_512.h"
#include "kwantmul/multiply_variants.h"

namespace kwantmul {
namespace {

struct SignedDot8x512 : Base512 {
  using A = int8_t;
  using B = int8_t;
  using Operand = SignSplit8x512;
  static constexpr uint32_t kW = 64;
  static constexpr int kRows = 3;

  static KWANTMUL_INLINE Operand LoadA(const int8_t* base, size_t offset) { return SplitSign(base + offset); }
  static KWANTMUL_INLINE Reg Step(Reg acc, const Operand& a, Reg b) {
    return _mm512_dpbusds_epi32(acc, a.magnitude, WithSignOf(a, b));
  }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

struct ShiftedDot8x512 : Base512 {
  using A = uint8_t;
  using B = int8_t;
  using Operand = __m512i;
  static constexpr uint32_t kW = 64;
  static constexpr int kRows = 3;

  static KWANTMUL_INLINE Operand LoadA(const uint8_t* base, size_t offset) { return _mm512_loadu_si512(base + offset); }
  static KWANTMUL_INLINE Operand Ones() { return _mm512_set1_epi8(1); }
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) { return _mm512_dpbusds_epi32(acc, a, b); }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

}  // namespace

namespace avx512vnni {

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAndStore callback) {
  CheckMultiplySizes("Multiply8", width, B_cols, SignedDot8x512::kW);
  MultiplyBlocks<SignedDot8x512>(A, B, A_rows, width, B_cols, callback);
}

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("Multiply8", width, B_cols, SignedDot8x512::kW);
  MultiplyBlocks<SignedDot8x512>(A, B, A_rows, width, B_cols, callback);
}

void MultiplyShift8(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("MultiplyShift8", width, B_cols, ShiftedDot8x512::kW);
  MultiplyBlocks<ShiftedDot8x512>(A, B, A_rows, width, B_cols, callback);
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
