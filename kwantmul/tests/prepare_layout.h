/*
 * Each table row ties a level to its functions through plain pointers, so one test body can loop
 * over the rows and use W and F to size its operands.
 */
#pragma once
// The preparation and selection variants of every level, with their register widths.

#include <cstdint>

#include "kwantmul/cpu_type.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace test {

template <class T>
struct Preparer {
  const char* name;
  CPUType level;
  // Register bytes divided by sizeof(T): 16 bytes hold 8 int16_t or 16 int8_t.
  uint32_t W;  // elements per register
  uint32_t F;  // floats per register
  void (*prepareB)(const float*, T*, float, uint32_t, uint32_t);
  void (*prepareBTransposed)(const float*, T*, float, uint32_t, uint32_t);
  void (*prepareBQuantizedTransposed)(const T*, T*, uint32_t, uint32_t);
  // The last two pointers are the begin and end of the column list.
  void (*selectColumns)(const T*, T*, uint32_t, uint32_t, const uint32_t*, const uint32_t*);
};

// There is no ssse3 row, since the 16-bit functions listed step from sse2 to avx2.
inline const Preparer<int16_t> kPreparers16[] = {
    {"sse2", CPUType::SSE2, 8, 4, sse2::PrepareB16, sse2::PrepareBTransposed16, sse2::PrepareBQuantizedTransposed16,
     sse2::SelectColumnsB16},
    {"avx2", CPUType::AVX2, 16, 8, avx2::PrepareB16, avx2::PrepareBTransposed16, avx2::PrepareBQuantizedTransposed16,
     avx2::SelectColumnsB16},
    {"avx512bw", CPUType::AVX512BW, 32, 16, avx512bw::PrepareB16, avx512bw::PrepareBTransposed16,
     avx512bw::PrepareBQuantizedTransposed16, avx512bw::SelectColumnsB16},
};

// Rows start at ssse3, the lowest level with 8-bit functions here.
inline const Preparer<int8_t> kPreparers8[] = {
    {"ssse3", CPUType::SSSE3, 16, 4, ssse3::PrepareB8, ssse3::PrepareBTransposed8, ssse3::PrepareBQuantizedTransposed8,
     ssse3::SelectColumnsB8},
    {"avx2", CPUType::AVX2, 32, 8, avx2::PrepareB8, avx2::PrepareBTransposed8, avx2::PrepareBQuantizedTransposed8,
     avx2::SelectColumnsB8},
    {"avx512bw", CPUType::AVX512BW, 64, 16, avx512bw::PrepareB8, avx512bw::PrepareBTransposed8,
     avx512bw::PrepareBQuantizedTransposed8, avx512bw::SelectColumnsB8},
};

}  // namespace test
}  // namespace kwantmul
