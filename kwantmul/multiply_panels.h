#pragma once
// Row-panel forms of the 8-bit products, for calls with enough rows of A. AVX512VNNI: each
// 32-bit lane of an accumulator holds one row, so the totals need no lane sums at the end.
// Its sums are exact, which equals the lane-wise saturating totals of the level wherever those
// cannot saturate; widths up to kPanelMaxWidth are far inside that. It keeps about 90 KB of
// repacked rows and results on the stack.

#include <cstdint>

#include "kwantmul/callbacks.h"

namespace kwantmul {
namespace avx512vnni {

constexpr uint32_t kPanelMinRows = 32;
constexpr uint32_t kPanelMaxWidth = 2048;

inline bool PanelsFit(uint32_t A_rows, uint32_t width) {
  return A_rows >= kPanelMinRows && width > 0 && width <= kPanelMaxWidth;
}

// Sizes as checked by the kernels of multiply_variants.h (width a multiple of 64).
void MultiplyPanels(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAndStore callback);
void MultiplyPanels(const int8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                    ScaleAddBiasAndStore callback);
void MultiplyShiftPanels(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                         ScaleAddBiasAndStore callback);

}  // namespace avx512vnni

// The AVX2 form of the shifted product (multiply_panels_avx2.cpp): 8 rows to a register, the same
// bits as the lane-wise kernel. It wins where that kernel's lane sums are a large share of the
// work, narrow widths, from one group of rows on (bench/kwantmul_bench); 64 KB on the stack.
namespace avx2 {
constexpr uint32_t kPanelMinRows = 8;
constexpr uint32_t kPanelMaxWidth = 256;

inline bool PanelsServe(uint32_t A_rows, uint32_t width) {
  return A_rows >= kPanelMinRows && width > 0 && width <= kPanelMaxWidth;
}

void MultiplyShiftPanels(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                         ScaleAddBiasAndStore callback);
}  // namespace avx2
}  // namespace kwantmul
