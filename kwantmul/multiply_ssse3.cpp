// 8-bit multiply and bias kernels for the SSSE3 level.

#include <tmmintrin.h>

#include "kwantmul/multiply_checks.h"
#include "kwantmul/multiply_ops_128.h"
#include "kwantmul/multiply_variants.h"

namespace kwantmul {
namespace {

// Signed A and B: |a| times B with a's sign, byte pairs summed to 16 bits, and the running
// 16-bit sums saturate at every step; widened to 32 bits once at the end.
struct Signed8x128 : Base128 {
  using A = int8_t;
  using B = int8_t;
  struct Operand {
    __m128i magnitude;
    __m128i sign;
  };
  static constexpr uint32_t kW = 16;
  static constexpr int kRows = 1;

  static KWANTMUL_INLINE Operand LoadA(const int8_t* base, size_t offset) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offset));
    return {_mm_abs_epi8(a), a};
  }
  static KWANTMUL_INLINE Reg Step(Reg acc, const Operand& a, Reg b) {
    return _mm_adds_epi16(acc, _mm_maddubs_epi16(a.magnitude, _mm_sign_epi8(b, a.sign)));
  }
  static KWANTMUL_INLINE void Finish(Reg (&acc)[8]) {
    const __m128i ones = _mm_set1_epi16(1);
    for (auto& a : acc) a = _mm_madd_epi16(a, ones);
  }
};

// Unsigned A (value + 127) and signed B: each byte pair saturates to 16 bits, then is widened
// and added exactly.
struct Shifted8x128 : Base128 {
  using A = uint8_t;
  using B = int8_t;
  using Operand = __m128i;
  static constexpr uint32_t kW = 16;
  static constexpr int kRows = 1;

  static KWANTMUL_INLINE Operand LoadA(const uint8_t* base, size_t offset) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offset));
  }
  static KWANTMUL_INLINE Operand Ones() { return _mm_set1_epi8(1); }
  static KWANTMUL_INLINE Reg Step(Reg acc, Operand a, Reg b) {
    return _mm_add_epi32(acc, _mm_madd_epi16(_mm_maddubs_epi16(a, b), _mm_set1_epi16(1)));
  }
  static KWANTMUL_INLINE void Finish(Reg (&)[8]) {}
};

}  // namespace

namespace ssse3 {

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAndStore callback) {
  CheckMultiplySizes("Multiply8", width, B_cols, Signed8x128::kW);
  MultiplyBlocks<Signed8x128>(A, B, A_rows, width, B_cols, callback);
}

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("Multiply8", width, B_cols, Signed8x128::kW);
  MultiplyBlocks<Signed8x128>(A, B, A_rows, width, B_cols, callback);
}

void MultiplyShift8(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("MultiplyShift8", width, B_cols, Shifted8x128::kW);
  MultiplyBlocks<Shifted8x128>(A, B, A_rows, width, B_cols, callback);
}

void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("PrepareBias8", width, B_cols, Shifted8x128::kW);
  SumColumns<Shifted8x128>(B, width, B_cols, callback);
}

void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAndStore callback) {
  CheckMultiplySizes("PrepareBias8", width, B_cols, Shifted8x128::kW);
  SumColumns<Shifted8x128>(B, width, B_cols, callback);
}

}  // namespace ssse3
}  // namespace kwantmul
