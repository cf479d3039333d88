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

struct ScaleAndStore {
  float multiplier;
  float* output;

  constexpr ScaleAndStore(float multiplier, float* output) : multiplier(multiplier), output(output) {}
};

// bias holds one value per output column, added in every row.
struct ScaleAddBiasAndStore {
  float multiplier;
  const float* bias;
  float* output;

  constexpr ScaleAddBiasAndStore(float multiplier, const float* bias, float* output)
      : multiplier(multiplier), bias(bias), output(output) {}
};

}  // namespace kwantmul
