#pragma once
// Copy chosen columns of a prepared B (K rows, N columns) into a new prepared matrix whose
// column j is column cols[j], moving whole registers only. The list length must be a
// multiple of 8 and every entry below N; K must be a multiple of W (prepare.h). Calls that
// break this throw std::invalid_argument and write nothing.

#include "kwantmul/dispatched.h"
#include <cstdint>

namespace kwantmul {

extern const Dispatched<void (*)(const int16_t* input, int16_t* output, uint32_t K, uint32_t N, const uint32_t* cols_begin, const uint32_t* cols_end)> SelectColumnsB16;
extern const Dispatched<void (*)(const int8_t* input, int8_t* output, uint32_t K, uint32_t N, const uint32_t* cols_begin, const uint32_t* cols_end)> SelectColumnsB8;

}  // namespace kwantmul
