#pragma once
// Preparation of the B operand (K rows, N columns) into the layout the multiply kernels
// stream. With W the elements per register of the running level (16-bit: 8, 16, 32;
// 8-bit: 16, 32, 64 at 128, 256, 512 bits), B[r][c] lands at element
//   ((c / 8) * (K / W) + r / W) * 8 * W + (c % 8) * W + r % W
// so the result only suits kernels of the level that made it.
//
// K must be a multiple of W and N a multiple of 8; calls that break this throw
// std::invalid_argument and write nothing. The transposed float form also accepts K a
// multiple of the float group width (4, 8, 16 floats) when (N / 8) * K is a multiple of W:
// each of the 8 register streams then continues into the row 8 further down.
// Input and output need no alignment, but the 128-bit multiply reads B aligned to 16 bytes.

#include "kwantmul/dispatched.h"
#include <cstdint>

namespace kwantmul {

// B given row-major (K rows of N floats), quantised with quant_mult.
extern const Dispatched<void (*)(const float* input, int16_t* output, float quant_mult, uint32_t K, uint32_t N)> PrepareB16;
extern const Dispatched<void (*)(const float* input, int8_t* output, float quant_mult, uint32_t K, uint32_t N)> PrepareB8;

// B given transposed (N rows of K floats), quantised with quant_mult.
extern const Dispatched<void (*)(const float* input, int16_t* output, float quant_mult, uint32_t K, uint32_t N)> PrepareBTransposed16;
extern const Dispatched<void (*)(const float* input, int8_t* output, float quant_mult, uint32_t K, uint32_t N)> PrepareBTransposed8;

// B already quantised and transposed (N rows of K values), as packed model parameters store it.
extern const Dispatched<void (*)(const int16_t* input, int16_t* output, uint32_t K, uint32_t N)> PrepareBQuantizedTransposed16;
extern const Dispatched<void (*)(const int8_t* input, int8_t* output, uint32_t K, uint32_t N)> PrepareBQuantizedTransposed8;

}  // namespace kwantmul
