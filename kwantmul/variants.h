#pragma once
// The per-level variants behind the quantisation, statistics, preparation and column
// selection entries. Callers use the dispatched pointers; these are named so that tests can
// run every level the processor has, whatever level the process was bound to.

#include <cstdint>

#include "kwantmul/quantize.h"

namespace kwantmul {

#define KWANTMUL_DECLARE_16BIT_VARIANTS                                                                   \
  void Quantize16(const float* input, int16_t* output, float quant_mult, uint32_t size);                  \
  float MaxAbsolute(const float* begin, const float* end);                                                \
  MeanDeviation VectorMeanStd(const float* begin, const float* end, bool absolute);                       \
  void PrepareB16(const float* input, int16_t* output, float quant_mult, uint32_t K, uint32_t N);         \
  void PrepareBTransposed16(const float* input, int16_t* output, float quant_mult, uint32_t K, uint32_t N); \
  void PrepareBQuantizedTransposed16(const int16_t* input, int16_t* output, uint32_t K, uint32_t N);      \
  void SelectColumnsB16(const int16_t* input, int16_t* output, uint32_t K, uint32_t N,                    \
                        const uint32_t* cols_begin, const uint32_t* cols_end);

#define KWANTMUL_DECLARE_8BIT_VARIANTS                                                                    \
  void Quantize8(const float* input, int8_t* output, float quant_mult, uint32_t size);                    \
  void QuantizeU8(const float* input, uint8_t* output, float quant_mult, uint32_t size);                  \
  void PrepareB8(const float* input, int8_t* output, float quant_mult, uint32_t K, uint32_t N);           \
  void PrepareBTransposed8(const float* input, int8_t* output, float quant_mult, uint32_t K, uint32_t N); \
  void PrepareBQuantizedTransposed8(const int8_t* input, int8_t* output, uint32_t K, uint32_t N);         \
  void SelectColumnsB8(const int8_t* input, int8_t* output, uint32_t K, uint32_t N,                       \
                       const uint32_t* cols_begin, const uint32_t* cols_end);

// 128-bit: the 16-bit family and the statistics need SSE2 only, the 8-bit family SSSE3.
namespace sse2 {
KWANTMUL_DECLARE_16BIT_VARIANTS
}
namespace ssse3 {
KWANTMUL_DECLARE_8BIT_VARIANTS
}
namespace avx2 {
KWANTMUL_DECLARE_16BIT_VARIANTS
KWANTMUL_DECLARE_8BIT_VARIANTS
}
namespace avx512bw {
KWANTMUL_DECLARE_16BIT_VARIANTS
KWANTMUL_DECLARE_8BIT_VARIANTS
}

#undef KWANTMUL_DECLARE_16BIT_VARIANTS
#undef KWANTMUL_DECLARE_8BIT_VARIANTS

}  // namespace kwantmul
