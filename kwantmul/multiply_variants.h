#pragma once
// The per-level kernels behind the multiply and bias-preparation entries, named so that tests
// can run every level the processor has. Callers use the dispatched pointers.

#include <cstdint>

#include "kwantmul/callbacks.h"

namespace kwantmul {

#define KWANTMUL_DECLARE_MULTIPLY16                                                                          \
  void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,    \
                  ScaleAndStore callback);                                                                 \
  void Multiply16(const int16_t* A, const int16_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,    \
                  ScaleAddBiasAndStore callback);

#define KWANTMUL_DECLARE_MULTIPLY8                                                                           \
  void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,       \
                 ScaleAndStore callback);                                                                  \
  void Multiply8(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,       \
                 ScaleAddBiasAndStore callback);                                                           \
  void MultiplyShift8(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols, \
                      ScaleAddBiasAndStore callback);                                                      \
  void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAddBiasAndStore callback);      \
  void PrepareBias8(const int8_t* B, uint32_t width, uint32_t B_cols, ScaleAndStore callback);

// The 16-bit 128-bit kernels need SSE2 only and serve the SSSE3 level too.
namespace sse2 {
KWANTMUL_DECLARE_MULTIPLY16
}
namespace ssse3 {
KWANTMUL_DECLARE_MULTIPLY8
}
namespace avx2 {
KWANTMUL_DECLARE_MULTIPLY16
KWANTMUL_DECLARE_MULTIPLY8
}
namespace avx512bw {
KWANTMUL_DECLARE_MULTIPLY16
KWANTMUL_DECLARE_MULTIPLY8
}
namespace avx512vnni {
KWANTMUL_DECLARE_MULTIPLY16
KWANTMUL_DECLARE_MULTIPLY8
}

#undef KWANTMUL_DECLARE_MULTIPLY16
#undef KWANTMUL_DECLARE_MULTIPLY8

}  // namespace kwantmul
