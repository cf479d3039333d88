// 16-bit and 8-bit multiply and bias kernels for the AVX512BW level; the 16-bit ones serve
// AVX512VNNI too.

#include "kwantmul/multiply_checks.h"
#include "kwantmul/multiply_ops_512.h"
#include "kwantmul/multiply_variants.h"

namespace kwantmul {
namespace avx512bw {

void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                ScaleAndStore callback) {
  CheckMultiplySizes("Multiply16", width, B_cols, Int16x512::kW);
  // Returns without writing when A_rows or B_cols is 0. A width of 0 still writes every output,
  // from totals of zero.
  MultiplyBlocks<Int16x512>(A, B, A_rows, width, B_cols, callback);
}

void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("Multiply16", width, B_cols, Int16x512::kW);
  MultiplyBlocks<Int16x512>(A, B, A_rows, width, B_cols, callback);
}

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAndStore callback) {
  // One register holds 64 bytes here, so a width of 32, which the AVX2 kernel accepts, is
  // rejected.
  CheckMultiplySizes("Multiply8", width, B_cols, Signed8x512::kW);
  // The 16-bit running sums clamp per lane, and the register width decides which products share a
  // lane. Once a sum saturates, totals can therefore differ from those of the 256-bit family.
  MultiplyBlocks<Signed8x512>(A, B, A_rows, width, B_cols, callback);
}

void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
               ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("Multiply8", width, B_cols, Signed8x512::kW);
  MultiplyBlocks<Signed8x512>(A, B, A_rows, width, B_cols, callback);
}

void MultiplyShift8(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("MultiplyShift8", width, B_cols, Shifted8x512::kW);
  // Clamping happens within one byte pair, whatever the register width, so the totals match those
  // of Shifted8x256 for the same matrices.
  MultiplyBlocks<Shifted8x512>(A, B, A_rows, width, B_cols, callback);
}

void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("PrepareBias8", width, B_cols, Shifted8x512::kW);
  // B must be laid out for 64-byte registers, as for MultiplyShift8; the row of ones needs no A.
  SumColumns<Shifted8x512>(B, width, B_cols, callback);
}

void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAndStore callback) {
  CheckMultiplySizes("PrepareBias8", width, B_cols, Shifted8x512::kW);
  SumColumns<Shifted8x512>(B, width, B_cols, callback);
}

}  // namespace avx512bw
}  // namespace kwantmul
