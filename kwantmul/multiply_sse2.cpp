// 16-bit multiply kernels for the SSE2 and SSSE3 levels (SSE2 instructions only).

#include "kwantmul/multiply_checks.h"
#include "kwantmul/multiply_ops_128.h"
#include "kwantmul/multiply_variants.h"

namespace kwantmul {
namespace sse2 {

void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                ScaleAndStore callback) {
  CheckMultiplySizes("Multiply16", width, B_cols, Int16x128::kW);
  MultiplyBlocks<Int16x128>(A, B, A_rows, width, B_cols, callback);
}

void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                ScaleAddBiasAndStore callback) {
  CheckMultiplySizes("Multiply16", width, B_cols, Int16x128::kW);
  MultiplyBlocks<Int16x128>(A, B, A_rows, width, B_cols, callback);
}

}  // namespace sse2
}  // namespace kwantmul
