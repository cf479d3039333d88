#pragma once
// Bias row for the shifted 8-bit product. MultiplyShift8 reads A + 127, so every row of its
// integer result exceeds the signed product by 127 * s_j, s_j being the sum of column j of
// the prepared B. PrepareBias8 writes, once per B, float(s_j) * multiplier (+ bias[j]) with
// the product rounded first; with multiplier -127 / (quant_mult_A * quant_mult_B) that row
// cancels the excess when used as MultiplyShift8's bias.
//
// B: width x B_cols 8-bit in the prepared layout of the running level. The same size rules as
// the multiply (multiply.h) apply; the sums are exact. Output: one row of B_cols floats.

#include "kwantmul/dispatched.h"
#include <cstdint>

#include "kwantmul/callbacks.h"

namespace kwantmul {

extern const Dispatched<void (*)(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback)> PrepareBias8AddBias;
extern const Dispatched<void (*)(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAndStore callback)> PrepareBias8Scale;

inline void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback) {
  PrepareBias8AddBias(B, width, B_cols, callback);
}

// For products without a bias of their own.
inline void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAndStore callback) {
  PrepareBias8Scale(B, width, B_cols, callback);
}

}  // namespace kwantmul
