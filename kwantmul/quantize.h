#pragma once
// Quantisation of float arrays to the integer forms the multiply kernels read, and the
// statistics the quantisation multipliers are made from. Each is a dispatched entry
// (dispatch.h): the variant of the running level, or one that raises UnsupportedCPU.
//
// Element rule: round(x * multiplier) with the single-precision product rounded first and
// ties to even; NaN and products of magnitude 2^31 or more give the type's lowest value.
// 16-bit saturates to [-32768, 32767]; 8-bit to [-127, 127]; the shifted 8-bit form is the
// 8-bit value plus 127, in [0, 254]. Any count and any alignment are accepted.

#include "kwantmul/dispatched.h"
#include <cstdint>

namespace kwantmul {

struct MeanDeviation {
  float mean;
  float stddev;
};

extern const Dispatched<void (*)(const float* input, int16_t* output, float quant_mult, uint32_t size)> Quantize16;
extern const Dispatched<void (*)(const float* input, int8_t* output, float quant_mult, uint32_t size)> Quantize8;
extern const Dispatched<void (*)(const float* input, uint8_t* output, float quant_mult, uint32_t size)> QuantizeU8;

// Largest absolute value in [begin, end); 0 for an empty range.
extern const Dispatched<float (*)(const float* begin, const float* end)> MaxAbsolute;

// Mean and population deviation of the values (or of their magnitudes); each of the lanes of
// the variant's register sums the elements at its position in order, so the last bits depend
// on the level. An empty range gives NaN for both.
extern const Dispatched<MeanDeviation (*)(const float* begin, const float* end, bool absolute)> VectorMeanStd;

}  // namespace kwantmul
