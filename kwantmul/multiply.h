#pragma once
// Integer products C = A * B written out as floats through an output callback (callbacks.h).
//
// A: A_rows x width, row-major and dense, any alignment; 16-bit from Quantize16, 8-bit from
// Quantize8, or for MultiplyShift8 the shifted bytes of QuantizeU8.
// B: width x B_cols in the prepared layout of the running level (prepare.h).
// width must be a multiple of the running level's W (16-bit: 8, 16, 32; 8-bit: 16, 32, 64)
// and B_cols a multiple of 8; calls that break this throw std::invalid_argument and write
// nothing. width 0 gives all-zero totals. No operand needs any alignment.
//
// The integer totals depend on the level, exactly as follows:
// - 16-bit: the dot product modulo 2^32.
// - 8-bit signed below AVX512VNNI: every 16-bit lane of a register adds one byte pair per
//   register step with signed 16-bit saturation; the total is the sum of the lanes.
// - 8-bit shifted below AVX512VNNI: every byte pair is saturated to 16 bits, the rest is exact.
// - AVX512VNNI: every 32-bit lane adds four byte products per step with signed 32-bit
//   saturation, which large widths alone can reach.
// MultiplyShift8 adds 127 times B's column sums, which the bias from PrepareBias8 (bias.h)
// takes back out.

#include "kwantmul/dispatched.h"
#include <cstdint>

#include "kwantmul/callbacks.h"

namespace kwantmul {

// Bound before main to the kernel of the running level, one pointer per callback form.
extern const Dispatched<void (*)(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols, ScaleAndStore callback)> Multiply16Unquantize;
extern const Dispatched<void (*)(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback)> Multiply16UnquantizeAddBias;
extern const Dispatched<void (*)(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols, ScaleAndStore callback)> Multiply8Unquantize;
extern const Dispatched<void (*)(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback)> Multiply8UnquantizeAddBias;
extern const Dispatched<void (*)(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback)> MultiplyShift8;

inline void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                       ScaleAndStore callback) {
  Multiply16Unquantize(A, B, A_rows, width, B_cols, callback);
}

inline void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                       ScaleAddBiasAndStore callback) {
  Multiply16UnquantizeAddBias(A, B, A_rows, width, B_cols, callback);
}

inline void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                      ScaleAndStore callback) {
  Multiply8Unquantize(A, B, A_rows, width, B_cols, callback);
}

inline void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                      ScaleAddBiasAndStore callback) {
  Multiply8UnquantizeAddBias(A, B, A_rows, width, B_cols, callback);
}

}  // namespace kwantmul
