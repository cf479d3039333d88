#pragma once
// What a multiply or bias kernel does with each block of integer totals: turn them back into
// floats with one multiplier, optionally add a per-column bias, and store them row-major.
// The callback is part of the kernel's type, so the output step is inlined into its loop.
//
// For total t of output element (row, column): output[row * columns + column] =
// float(t) * multiplier (+ bias[column]), the product rounded before the addition.

#include <cstdint>

namespace kwantmul {

// Where a block of totals belongs: the output row, the column of its first total, and the
// output's size (columns is also its row length).
struct BlockPosition {
  uint32_t row;
  uint32_t column;
  uint32_t rows;
  uint32_t columns;

  constexpr BlockPosition(uint32_t row, uint32_t column, uint32_t rows, uint32_t columns)
      : row(row), column(column), rows(rows), columns(columns) {}
};

// stride, when not 0, is the output's row length where the product writes only some of its
// columns (B_cols of them from `output` on); 0 means B_cols.
struct ScaleAndStore {
  float multiplier;
  float* output;
  uint32_t stride;

  constexpr ScaleAndStore(float multiplier, float* output, uint32_t stride = 0)
      : multiplier(multiplier), output(output), stride(stride) {}
  constexpr uint32_t rowLength(uint32_t B_cols) const { return stride ? stride : B_cols; }
};

// bias holds one value per output column, added in every row.
struct ScaleAddBiasAndStore {
  float multiplier;
  const float* bias;
  float* output;
  uint32_t stride;

  constexpr ScaleAddBiasAndStore(float multiplier, const float* bias, float* output, uint32_t stride = 0)
      : multiplier(multiplier), bias(bias), output(output), stride(stride) {}
  constexpr uint32_t rowLength(uint32_t B_cols) const { return stride ? stride : B_cols; }
};

}  // namespace kwantmul
