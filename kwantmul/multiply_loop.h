#pragma once
// The walk shared by every multiply and bias kernel, written once over a register family and
// included only by the per-instruction-set kernel files. Everything here is a template over a
// family type with internal linkage, so each file gets its own copy built with its own flags.
//
// A family F describes one kernel's registers:
//   A, B              element types of the operands
//   Reg               accumulator and B register type
//   kW                elements of A (and of B) per register
//   kRows             rows of A a tile keeps in registers at once
//   Operand           what one A register becomes for the step (e.g. magnitudes and signs)
//   LoadA(base, offset), LoadB(p)
//   Hold(reg)         keeps a value in a register (stops loads being folded into each use)
//   Block             state made once per column block, Block(block, steps), whose
//                     Correct(totals) adjusts every row's totals (nothing for most families)
//   Step(acc, a, b)   one register step of one column, in the order the totals require
//   Finish(acc[8])    widening after the last step (16-bit accumulators to 32-bit lanes)
//   Reduce(acc[8])    the 8 column totals of one row (exact 32-bit additions)
//   Writer<Callback>  the output step: built once per call, called with (totals, row, column)
//
// B is the prepared layout: the 8 columns starting at c0 are width * 8 consecutive elements,
// register k of step g holding column c0 + k, rows g * kW ... g * kW + kW - 1. The results of
// one row and column never depend on how rows or columns are grouped, so tiles of several
// rows and panels of rows are free; within one accumulator the steps run in order, which the
// saturating families need.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#define KWANTMUL_INLINE inline __attribute__((always_inline))

// Partial redundancy elimination makes GCC 12 copy and spill the loop-carried accumulators of
// the wider tiles; the walk needs none of what it finds.
#pragma GCC push_options
#pragma GCC optimize("no-tree-pre")

namespace kwantmul {
namespace {

// The Block of families whose totals need no correction.
struct NoCorrection {
  template <class B>
  KWANTMUL_INLINE NoCorrection(const B*, size_t) {}
  template <class Totals>
  KWANTMUL_INLINE Totals Correct(Totals totals) const {
    return totals;
  }
};

// Totals of rows [row, row + R) against the 8 columns of one block. With a prefetch block,
// each step also asks for the same part of that block, so the next block is in the first-level
// cache when its first tile starts.
template <class F, int R, class Writer>
KWANTMUL_INLINE void MultiplyTile(const typename F::A* a_rows, size_t width, const typename F::B* block,
                                  size_t steps, const typename F::Block& block_state, size_t row, uint32_t column,
                                  Writer& write, const typename F::B* prefetch = nullptr) {
  typename F::Reg acc[R][8];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) acc[r][k] = typename F::Reg{};
  }
  const typename F::B* b = block;
  for (size_t g = 0; g < steps; ++g, b += 8 * F::kW) {
    typename F::Operand a[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) a[r] = F::LoadA(a_rows, r * width + g * F::kW);
    if (prefetch) {
      const char* next = reinterpret_cast<const char*>(prefetch + g * 8 * F::kW);
#pragma GCC unroll 8
      for (size_t byte = 0; byte < 8 * F::kW * sizeof(typename F::B); byte += 64) __builtin_prefetch(next + byte);
    }
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      typename F::Reg bk = F::LoadB(b + k * F::kW);
      // Load each B register once for all rows instead of once per row from memory.
      if constexpr (R > 1) F::Hold(bk);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) acc[r][k] = F::Step(acc[r][k], a[r], bk);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    F::Finish(acc[r]);
    write(block_state.Correct(F::Reduce(acc[r])), row + r, column);
  }
}

// The last rows of a panel, fewer than F::kRows.
template <class F, int R, class Writer>
KWANTMUL_INLINE void MultiplyRemainder(size_t rows, const typename F::A* a_rows, size_t width,
                                       const typename F::B* block, size_t steps, const typename F::Block& block_state,
                                       size_t row, uint32_t column, Writer& write) {
  if constexpr (R > 0) {
    if (rows == static_cast<size_t>(R)) {
      MultiplyTile<F, R>(a_rows, width, block, steps, block_state, row, column, write);
    } else {
      MultiplyRemainder<F, R - 1>(rows, a_rows, width, block, steps, block_state, row, column, write);
    }
  }
}

// Rows of A per panel: a panel of A stays in the second-level cache while the column blocks
// of B stream past it through the first level.
template <class F>
size_t PanelRows(size_t A_rows, size_t width) {
  constexpr size_t kPanelBytes = size_t{1} << 17;
  const size_t row_bytes = width * sizeof(typename F::A);
  if (row_bytes == 0) return std::max<size_t>(A_rows, 1);
  const size_t rows = std::max<size_t>(kPanelBytes / row_bytes, F::kRows);
  return rows / F::kRows * F::kRows;
}

// Sizes are checked by the caller: width a multiple of F::kW, B_cols a multiple of 8.
// Offsets are formed in size_t, so no product of the counts wraps. Column blocks go in pairs,
// each tile of rows taking both, so an output row gets its 16 columns in adjacent stores: with
// a power-of-two row length all rows share cache sets, and half lines stored a whole block
// apart would each be fetched twice.
template <class F, class Callback>
void MultiplyBlocks(const typename F::A* A, const typename F::B* B, uint32_t A_rows, uint32_t width,
                    uint32_t B_cols, Callback callback) {
  if (A_rows == 0 || B_cols == 0) return;
  using BT = typename F::B;
  typename F::template Writer<Callback> write(callback, B_cols);
  const size_t steps = width / F::kW;
  const size_t panel = PanelRows<F>(A_rows, width);
  const auto blockAt = [&](size_t column) -> const BT* { return column < B_cols ? B + column * width : nullptr; };
  for (size_t r0 = 0; r0 < A_rows; r0 += panel) {
    const size_t r_end = std::min<size_t>(A_rows, r0 + panel);
    for (size_t c0 = 0; c0 < B_cols; c0 += 16) {  // size_t: c0 + 16 may pass 2^32
      const int blocks = c0 + 8 < B_cols ? 2 : 1;
      const uint32_t column[2] = {static_cast<uint32_t>(c0), static_cast<uint32_t>(c0 + 8)};
      const BT* block[2] = {blockAt(c0), blockAt(c0 + 8)};
      const BT* next[2] = {blockAt(c0 + 16), blockAt(c0 + 24)};
      // A lone last block stands in for the missing second one, which is never used.
      const typename F::Block state[2] = {typename F::Block(block[0], steps),
                                          typename F::Block(block[blocks - 1], steps)};
      size_t r = r0;
      if (r + F::kRows <= r_end) {
        for (int j = 0; j < blocks; ++j) {
          MultiplyTile<F, F::kRows>(A + r * width, width, block[j], steps, state[j], r, column[j], write, next[j]);
        }
        r += F::kRows;
      }
      for (; r + F::kRows <= r_end; r += F::kRows) {
        for (int j = 0; j < blocks; ++j) {
          MultiplyTile<F, F::kRows>(A + r * width, width, block[j], steps, state[j], r, column[j], write);
        }
      }
      for (int j = 0; j < blocks; ++j) {
        MultiplyRemainder<F, F::kRows - 1>(r_end - r, A + r * width, width, block[j], steps, state[j], r, column[j],
                                           write);
      }
    }
  }
}

// The shifted family multiplying a virtual row of unsigned ones: its totals are the exact
// column sums of B (a byte pair of ones sums to at most 254 in magnitude).
template <class Shifted>
struct ColumnSums : Shifted {
  static KWANTMUL_INLINE typename Shifted::Operand LoadA(const typename Shifted::A*, size_t) {
    return Shifted::Ones();
  }
};

template <class Shifted, class Callback>
void SumColumns(const typename Shifted::B* B, uint32_t width, uint32_t B_cols, Callback callback) {
  if (B_cols == 0) return;
  using F = ColumnSums<Shifted>;
  typename F::template Writer<Callback> write(callback, B_cols);
  const size_t steps = width / F::kW;
  for (uint32_t c0 = 0; c0 < B_cols; c0 += 8) {
    const typename F::B* block = B + size_t{c0} * width;
    MultiplyTile<F, 1>(nullptr, 0, block, steps, typename F::Block(block, steps), 0, c0, write);
  }
}

}  // namespace
}  // namespace kwantmul

#pragma GCC pop_options
