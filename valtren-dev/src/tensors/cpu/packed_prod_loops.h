#pragma once

// The loops of the float product against packed weights, written once over lane traits V and
// compiled in each kernel file with that file's instruction set. Besides what small_prod_loops.h
// names, V gives Add(a, b), kPackedRows (rows of A per block at most) and packedPanels(rows)
// (panels per block for that many rows).
// The weights lie in panels of two vectors' width, each panel k rows of that width after one
// another, the columns past n zero: a block of rows of A runs down a few panels, one stream each,
// and sums every output over the inner dimension in order from zero, as the few-row kernel does,
// so both give the same bits. A block of one or two rows takes its panels from equal parts of the
// range, not side by side: such a block waits on the weights, not on its multiply-adds, and streams
// far apart arrive faster (measured by bench/search_peer_bench, greedy over one sentence, and by
// bench/tensor_ops_bench for two rows).

#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace valtren {
namespace cpu {
namespace packed_prod {

// Floats ahead of the row being read that are fetched into the cache: a block of several rows,
// and one or two rows, which need the weights from farther ahead.
constexpr std::int64_t kAhead = 512;
constexpr std::int64_t kFewRowsAhead = 1024;
constexpr std::int64_t kLineFloats = 16;

// The lines of the next share of panels still to be fetched into the core's second-level cache
// while the blocks of rows run down this share: each block takes its part, a line a step of its
// inner loop, so that the next share's first block finds its panels there instead of waiting on
// memory, which several workers share.
struct NextShare {
  const float* at = nullptr;
  std::int64_t lines = 0;
  // The next `count` lines, or what is left, taken off.
  NextShare take(std::int64_t count) {
    const NextShare part{at, std::min(count, lines)};
    at += part.lines * kLineFloats;
    lines -= part.lines;
    return part;
  }
};

// Rows i < R of C, the block's Q panels `spacing` panels apart from its first column on, `cols`
// columns of C from there. panel + q * spacing * stride is the block's panel q.
template <class V, int R, int Q>
inline void panelBlock(const float* a,
                       std::int64_t lda,
                       const float* panel,
                       std::int64_t stride,
                       std::int64_t spacing,
                       std::int64_t k,
                       float alpha,
                       const float* bias,
                       float* c,
                       std::int64_t ldc,
                       std::int64_t cols,
                       bool relu,
                       NextShare next) {
  typedef typename V::F Reg;
  constexpr int W = V::kFloats, P = 2 * W;
  Reg acc[R][Q][2];
#pragma GCC unroll 8
  for(int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for(int q = 0; q < Q; ++q)
      acc[i][q][0] = acc[i][q][1] = V::Zero();
  for(std::int64_t p = 0; p < k; ++p) {
    if(p < next.lines)
      _mm_prefetch(reinterpret_cast<const char*>(next.at + p * kLineFloats), _MM_HINT_T1);
    // Across several panels each row's A value is set once for all of them; down a single panel
    // (a block of many rows) it is set where it is used, as the values all held beside the
    // accumulators would not fit in the registers, and accumulators kept on the stack set the
    // loop's pace.
    Reg av[Q > 1 ? R : 1];
    if constexpr(Q > 1) {
#pragma GCC unroll 8
      for(int i = 0; i < R; ++i)
        av[i] = V::Set1(a[i * lda + p]);
    }
#pragma GCC unroll 8
    for(int q = 0; q < Q; ++q) {
      const float* row = panel + q * spacing * stride + p * P;
      // Far enough ahead in this panel to cover the memory's latency: a block of several rows
      // works on each line long enough for the panels' streams alone to fall behind. One or two
      // rows spend only two or four multiply-adds on a line and wait on the weights: fetched
      // from four kilobytes ahead they arrive faster from the shared cache than the processor's
      // own prefetching brings them (bench/tensor_ops_bench, one_copy); from nearer, the extra
      // requests slowed them down from main memory.
      {
        constexpr std::int64_t ahead = R > 2 ? kAhead : kFewRowsAhead;
#pragma GCC unroll 2
        for(int line = 0; line < P; line += 16)
          _mm_prefetch(reinterpret_cast<const char*>(row + ahead + line), _MM_HINT_T0);
      }
      const Reg b0 = V::Load(row), b1 = V::Load(row + W);
#pragma GCC unroll 8
      for(int i = 0; i < R; ++i) {
        Reg ai;
        if constexpr(Q > 1)
          ai = av[i];
        else
          ai = V::Set1(a[i * lda + p]);
        acc[i][q][0] = V::Fma(ai, b0, acc[i][q][0]);
        acc[i][q][1] = V::Fma(ai, b1, acc[i][q][1]);
      }
    }
  }
  const Reg scale = V::Set1(alpha);
#pragma GCC unroll 8
  for(int q = 0; q < Q; ++q)
#pragma GCC unroll 2
    for(int v = 0; v < 2; ++v) {
      const std::int64_t first = q * spacing * P + v * W;
      if(first >= cols)
        continue;
      const int count = cols - first >= W ? W : static_cast<int>(cols - first);
      Reg add = V::Zero();
      if(bias)
        add = count == W ? V::Load(bias + first) : V::LoadFirst(bias + first, count);
#pragma GCC unroll 8
      for(int i = 0; i < R; ++i) {
        Reg r = V::Mul(acc[i][q][v], scale);
        if(bias)
          r = V::Add(r, add);
        if(relu)
          r = V::Max(V::Zero(), r);
        if(count == W)
          V::Store(c + i * ldc + first, r);
        else
          V::StoreFirst(c + i * ldc + first, r, count);
      }
    }
}

// R rows of A across panels [q0, q1): blocks of packedPanels(R) panels, then single panels.
template <class V, int R>
inline void rowsAcross(const float* a,
                       std::int64_t lda,
                       const float* panels,
                       std::int64_t stride,
                       std::int64_t k,
                       std::int64_t n,
                       std::int64_t q0,
                       std::int64_t q1,
                       float alpha,
                       const float* bias,
                       float* c,
                       std::int64_t ldc,
                       bool relu,
                       NextShare next) {
  constexpr int P = 2 * V::kFloats, Q = V::packedPanels(R);
  // The panels that whole blocks cover; block q of one or two rows takes panel q of each of their
  // Q parts, other blocks Q panels side by side (`advance` moves a block's first panel on).
  const std::int64_t inBlocks = (q1 - q0) / Q * Q;
  const std::int64_t spacing = R <= 2 ? inBlocks / Q : 1;
  const std::int64_t advance = R <= 2 ? 1 : Q;
  const std::int64_t calls = inBlocks / Q + (q1 - q0 - inBlocks);
  const std::int64_t perCall = (next.lines + calls - 1) / calls;
  std::int64_t q = q0;
  for(std::int64_t done = 0; done < inBlocks; done += Q, q += advance)
    panelBlock<V, R, Q>(a, lda, panels + q * stride, stride, spacing, k, alpha, bias ? bias + q * P : nullptr,
                        c + q * P, ldc, n - q * P, relu, next.take(perCall));
  for(q = q0 + inBlocks; q < q1; ++q)
    panelBlock<V, R, 1>(a, lda, panels + q * stride, stride, 1, k, alpha, bias ? bias + q * P : nullptr, c + q * P, ldc,
                        n - q * P, relu, next.take(perCall));
}

// Calls rowsAcross<V, R> for a run-time R in [1, kPackedRows].
template <class V, int R = V::kPackedRows>
inline void withRows(int rows,
                     const float* a,
                     std::int64_t lda,
                     const float* panels,
                     std::int64_t stride,
                     std::int64_t k,
                     std::int64_t n,
                     std::int64_t q0,
                     std::int64_t q1,
                     float alpha,
                     const float* bias,
                     float* c,
                     std::int64_t ldc,
                     bool relu,
                     NextShare next) {
  if constexpr(R >= 1) {
    if(rows == R)
      rowsAcross<V, R>(a, lda, panels, stride, k, n, q0, q1, alpha, bias, c, ldc, relu, next);
    else
      withRows<V, R - 1>(rows, a, lda, panels, stride, k, n, q0, q1, alpha, bias, c, ldc, relu, next);
  }
}

// C (m x n) = alpha * A (m x k) * B + bias, B packed as above; bias null adds nothing, and C is
// written without being read; with relu, every result goes through max(0, x) as it is stored.
// More rows than one block take the panels a share at a time, the share small enough to stay in
// the core's own cache while every block of rows runs down it, and the next share fetched meanwhile.
template <class V>
void product(std::int64_t m,
             std::int64_t n,
             std::int64_t k,
             float alpha,
             const float* a,
             std::int64_t lda,
             const float* panels,
             const float* bias,
             float* c,
             std::int64_t ldc,
             bool relu) {
  if(m <= 0 || n <= 0)
    return;
  constexpr int P = 2 * V::kFloats;
  const std::int64_t stride = k * P;
  const std::int64_t panelCount = (n + P - 1) / P;
  constexpr std::int64_t kShareBytes = 192 * 1024;
  const std::int64_t share =
      m <= V::kPackedRows ? panelCount : std::max<std::int64_t>(4, kShareBytes / std::max<std::int64_t>(1, stride * 4));
  const std::int64_t blocks = (m + V::kPackedRows - 1) / V::kPackedRows;
  for(std::int64_t q0 = 0; q0 < panelCount; q0 += share) {
    const std::int64_t q1 = std::min(panelCount, q0 + share);
    NextShare next{panels + q1 * stride, (std::min(panelCount, q1 + share) - q1) * stride / kLineFloats};
    const std::int64_t perBlock = (next.lines + blocks - 1) / blocks;
    for(std::int64_t i = 0; i < m; i += V::kPackedRows) {
      const int rows = static_cast<int>(std::min<std::int64_t>(V::kPackedRows, m - i));
      withRows<V>(rows, a + i * lda, lda, panels, stride, k, n, q0, q1, alpha, bias, c + i * ldc, ldc, relu,
                  next.take(perBlock));
    }
  }
}

}  // namespace packed_prod
}  // namespace cpu
}  // namespace valtren
