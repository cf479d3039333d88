#pragma once
// Copy chosen columns of a prepared B (K rows, N columns) into a new prepared matrix whose
// column j is column cols[j], moving whole registers only. The list length must be a
// multiple of 8 and every entry below N; K must be a multiple of W (prepare.h). Calls that
// break this throw std::invalid_argument and write nothing.

#include <cstdint>

namespace kwantmul {

extern void (*SelectColumnsB16)(const int16_t* input, int16_t* output, uint32_t K, uint32_t N,
                                const uint32_t* cols_begin, const uint32_t* cols_end);
extern void (*SelectColumnsB8)(const int8_t* input, int8_t* output, uint32_t K, uint32_t N,
                               const uint32_t* cols_begin, const uint32_t* cols_end);

}  // namespace kwantmul
