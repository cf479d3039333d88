// Row panels for the AVX2 shifted 8-bit product. Rows of A are copied, in runs that fit a
// 64 KB buffer, into an order where one register holds four consecutive columns of 8 rows (a
// group); each dword of the prepared B (four rows of one column) is broadcast straight from its
// layout and meets a group, so a byte multiply, a widening multiply and an addition advance 8
// rows of one output column. A block of 8 columns ends with a transpose of floats instead of
// the 8 lane sums a row of the lane-wise kernel needs, which at widths of 128 and 256 are a
// large share of its work.
//
// The byte pairs are those of the lane-wise kernel and saturate the same way; the rest is
// exact 32-bit arithmetic in both, so the totals are the same bits.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kwantmul/multiply_loop.h"
#include "kwantmul/multiply_panels.h"

// As in multiply_loop.h: without this GCC 12 copies and spills the accumulators.
#pragma GCC push_options
#pragma GCC optimize("no-tree-pre")

namespace kwantmul {
namespace avx2 {
namespace {

constexpr size_t kPanelBytes = size_t{1} << 16;  // repacked A, on the stack
constexpr size_t kMaxRunRows = 256;               // rows sharing each block of B

// The 8 x 8 matrix of 32-bit values in r[0..7], transposed.
KWANTMUL_INLINE void TransposeFloats(__m256 (&r)[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm256_shuffle_ps(t[4 * h + 0], t[4 * h + 2], 0x44);
    u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h + 0], t[4 * h + 2], 0xEE);
    u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
    u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
  }
  // u[4h + i] holds, per 128-bit lane L, element i + 4L of rows 4h ... 4h + 3; the lanes then
  // meet across the two halves.
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x20);
    r[4 + i] = _mm256_permute2f128_ps(u[i], u[4 + i], 0x31);
  }
}

// Rows [r0, r0 + 8 * groups) of A in panel order: for each group of four columns q and each
// row group g, 8 dwords, rows 8g ... 8g + 7. Rows past A_rows are zero.
void RepackRows(const uint8_t* A, size_t A_rows, size_t width, size_t r0, size_t groups, uint32_t* panel) {
  const size_t stride = groups * 8;  // dwords from one column quad to the next
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* rows[8];
    const size_t first = r0 + 8 * g;
    const size_t valid = first < A_rows ? std::min<size_t>(8, A_rows - first) : 0;
    for (size_t lane = 0; lane < valid; ++lane) rows[lane] = A + (first + lane) * width;
    uint32_t* out = panel + 8 * g;
    // Eight column quads of the eight rows at a time, transposed as dwords.
    for (size_t q = 0; q < width / 4; q += 8) {
      __m256 r[8];
      for (size_t lane = 0; lane < 8; ++lane) {
        r[lane] = lane < valid ? _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[lane] + 4 * q)))
                               : _mm256_setzero_ps();
      }
      TransposeFloats(r);
      for (size_t i = 0; i < 8; ++i) _mm256_storeu_ps(reinterpret_cast<float*>(out + (q + i) * stride), r[i]);
    }
  }
}

KWANTMUL_INLINE __m256i BroadcastDword(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

// One column's step: the running total of the group's 8 rows against column c of the block.
// The empty asm keeps the sum a running one: GCC otherwise regroups the unrolled additions and
// keeps the products of a whole step on the stack.
KWANTMUL_INLINE void ColumnStep(__m256i& total, __m256i av, const int8_t* b, __m256i ones) {
  const __m256i pairs = _mm256_maddubs_epi16(av, BroadcastDword(b));
  total = _mm256_add_epi32(total, _mm256_madd_epi16(pairs, ones));
  __asm__("" : "+x"(total));
}

// totals[c]: the totals of the group's 8 rows against column c of the block. The panel's groups
// sit side by side, stride dwords from one column quad to the next. The totals are eight named
// values rather than an array, which GCC kept on the stack from one step of the loop to the next.
KWANTMUL_INLINE void GroupTile(const uint32_t* group, size_t stride, const int8_t* block, size_t steps,
                               const int8_t* prefetch, __m256i (&totals)[8]) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i t0 = _mm256_setzero_si256(), t1 = t0, t2 = t0, t3 = t0, t4 = t0, t5 = t0, t6 = t0, t7 = t0;
  const uint32_t* a = group;
  for (size_t step = 0; step < steps; ++step) {
    const int8_t* b = block + 256 * step;
    if (prefetch) {
#pragma GCC unroll 4
      for (int line = 0; line < 4; ++line) __builtin_prefetch(prefetch + 256 * step + 64 * line);
    }
#pragma GCC unroll 8
    for (int quad = 0; quad < 8; ++quad, a += stride) {
      const __m256i av = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
      const int8_t* q = b + 4 * quad;
      ColumnStep(t0, av, q, ones);
      ColumnStep(t1, av, q + 32, ones);
      ColumnStep(t2, av, q + 64, ones);
      ColumnStep(t3, av, q + 96, ones);
      ColumnStep(t4, av, q + 128, ones);
      ColumnStep(t5, av, q + 160, ones);
      ColumnStep(t6, av, q + 192, ones);
      ColumnStep(t7, av, q + 224, ones);
    }
  }
  totals[0] = t0, totals[1] = t1, totals[2] = t2, totals[3] = t3;
  totals[4] = t4, totals[5] = t5, totals[6] = t6, totals[7] = t7;
}

// Scaled floats of one group into its rows of the output, columns c0 ... c0 + 7.
KWANTMUL_INLINE void StoreGroup(const ScaleAddBiasAndStore& callback, size_t columns, const __m256i (&acc)[8],
                                uint32_t c0, size_t row, size_t rows) {
  const __m256 multiplier = _mm256_set1_ps(callback.multiplier);
  __m256 f[8];
#pragma GCC unroll 8
  for (int c = 0; c < 8; ++c) {
    f[c] = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(acc[c]), multiplier), _mm256_set1_ps(callback.bias[c0 + c]));
  }
  TransposeFloats(f);
  float* out = callback.output + row * columns + c0;
  if (rows == 8) {
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) _mm256_storeu_ps(out + l * columns, f[l]);
  } else {
    for (size_t l = 0; l < rows; ++l) _mm256_storeu_ps(out + l * columns, f[l]);
  }
}

}  // namespace

// Rows are taken in runs that fit the repacking buffer; every block of B is used by all groups
// of a run while it is in the first-level cache.
void MultiplyShiftPanels(const uint8_t* A, const int8_t* B, uint32_t A_rows, uint32_t width, uint32_t B_cols,
                         ScaleAddBiasAndStore callback) {
  if (B_cols == 0 || A_rows == 0) return;
  alignas(32) uint32_t scratch[kPanelBytes / 4];
  const size_t steps = width / 32;
  const size_t maxRunRows = std::min(kMaxRunRows, kPanelBytes / (size_t{8} * width) * 8);
  const size_t runs = (A_rows + maxRunRows - 1) / maxRunRows;
  // Runs of even size, in whole groups.
  const size_t runRows = ((A_rows + runs - 1) / runs + 7) / 8 * 8;
  for (size_t r0 = 0; r0 < A_rows; r0 += runRows) {
    const size_t rows = std::min<size_t>(runRows, A_rows - r0);
    const size_t groups = (rows + 7) / 8;
    RepackRows(A, A_rows, width, r0, groups, scratch);
    const size_t stride = 8 * groups;
    for (uint32_t c0 = 0; c0 < B_cols; c0 += 8) {
      const int8_t* block = B + size_t{c0} * width;
      const int8_t* next = c0 + 8 < B_cols ? block + 8 * size_t{width} : nullptr;
      for (size_t g = 0; g < groups; ++g) {
        __m256i acc[8];
        GroupTile(scratch + 8 * g, stride, block, steps, g == 0 ? next : nullptr, acc);
        StoreGroup(callback, callback.rowLength(B_cols), acc, c0, r0 + 8 * g, std::min<size_t>(8, rows - 8 * g));
      }
    }
  }
}

}  // namespace avx2
}  // namespace kwantmul

#pragma GCC pop_options
