#pragma once

// The loops of the few-row float product, written once over lane traits V (lanes_128.h,
// lanes_256.h, lanes_512.h) and compiled in each kernel file with that file's instruction set.
// V (in an unnamed namespace of the kernel file, so that no instantiation is shared between
// files) gives:
//   F, kFloats; columnVectors(rows) (vectors of a row of B per block for that many rows of A,
//   when B is read by rows), kDotRows (2 or 4: rows of A per block when B is read transposed);
//   Zero(), Set1(x), Load(p), LoadFirst(p, count) (the rest zero, nothing read past count),
//   Store(p, r), StoreFirst(p, r, count), Fma(a, b, acc) = a * b + acc, Mul(a, b),
//   Sum(r) (of the lanes), Sum4(r0, r1, r2, r3) (an __m128 of the four sums).
// The loops over rows, vectors and blocks are unrolled so that the accumulators live in registers.
// B is never copied: for B as stored, every row of a block of columns streams past up to four rows
// of A; for B transposed, blocks of four rows of B are dotted with kDotRows rows of A and reduced
// once per block. Only a transposed A together with a transposed B is copied, in chunks
// of k on the stack, so that its rows are contiguous.

#include "tensors/cpu/batch_product.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace valtren {
namespace cpu {
namespace small_prod {

// C[i][j] = alpha * sum + beta * C[i][j] without reading C when beta is 0: it may hold anything.
template <class V> inline typename V::F scaled(typename V::F sum, float alpha, float beta, const float* c, int count) {
  typename V::F r = V::Mul(sum, V::Set1(alpha));
  if(beta != 0.f)
    r = V::Fma(V::Set1(beta), count == V::kFloats ? V::Load(c) : V::LoadFirst(c, count), r);
  return r;
}

// Rows i < M of C, columns [0, NV * kWidth) from b and c on (the last vector only `last` wide
// when Partial), for B read by rows. A[i][p] = a[i * rowStep + p * colStep].
template <class V, int M, int NV, bool Partial>
inline void columnBlock(const float* a,
                        std::int64_t rowStep,
                        std::int64_t colStep,
                        const float* b,
                        std::int64_t ldb,
                        std::int64_t k,
                        int last,
                        float alpha,
                        float beta,
                        float* c,
                        std::int64_t ldc) {
  typedef typename V::F Reg;
  constexpr int W = V::kFloats;
  Reg acc[M][NV];
#pragma GCC unroll 8
  for(int i = 0; i < M; ++i)
#pragma GCC unroll 8
    for(int v = 0; v < NV; ++v)
      acc[i][v] = V::Zero();
  for(std::int64_t p = 0; p < k; ++p) {
    const float* row = b + p * ldb;
    Reg bv[NV];
#pragma GCC unroll 8
    for(int v = 0; v < NV; ++v)
      bv[v] = (Partial && v == NV - 1) ? V::LoadFirst(row + v * W, last) : V::Load(row + v * W);
#pragma GCC unroll 8
    for(int i = 0; i < M; ++i) {
      const Reg av = V::Set1(a[i * rowStep + p * colStep]);
#pragma GCC unroll 8
      for(int v = 0; v < NV; ++v)
        acc[i][v] = V::Fma(av, bv[v], acc[i][v]);
    }
  }
#pragma GCC unroll 8
  for(int i = 0; i < M; ++i)
#pragma GCC unroll 8
    for(int v = 0; v < NV; ++v) {
      float* out = c + i * ldc + v * W;
      const int count = (Partial && v == NV - 1) ? last : W;
      const Reg r = scaled<V>(acc[i][v], alpha, beta, out, count);
      if(count == W)
        V::Store(out, r);
      else
        V::StoreFirst(out, r, count);
    }
}

// Rows i < M of C against NJ rows of B (B transposed), A's rows contiguous: a + i * lda.
template <class V, int M, int NJ>
inline void dotBlock(const float* a,
                     std::int64_t lda,
                     const float* b,
                     std::int64_t ldb,
                     std::int64_t k,
                     float alpha,
                     float beta,
                     float* c,
                     std::int64_t ldc) {
  typedef typename V::F Reg;
  constexpr int W = V::kFloats;
  Reg acc[M][NJ];
#pragma GCC unroll 8
  for(int i = 0; i < M; ++i)
#pragma GCC unroll 8
    for(int q = 0; q < NJ; ++q)
      acc[i][q] = V::Zero();
  std::int64_t p = 0;
  for(; p + W <= k; p += W) {
    Reg bv[NJ];
#pragma GCC unroll 8
    for(int q = 0; q < NJ; ++q)
      bv[q] = V::Load(b + q * ldb + p);
#pragma GCC unroll 8
    for(int i = 0; i < M; ++i) {
      const Reg av = V::Load(a + i * lda + p);
#pragma GCC unroll 8
      for(int q = 0; q < NJ; ++q)
        acc[i][q] = V::Fma(av, bv[q], acc[i][q]);
    }
  }
  if(p < k) {
    const int rest = static_cast<int>(k - p);
    Reg bv[NJ];
#pragma GCC unroll 8
    for(int q = 0; q < NJ; ++q)
      bv[q] = V::LoadFirst(b + q * ldb + p, rest);
#pragma GCC unroll 8
    for(int i = 0; i < M; ++i) {
      const Reg av = V::LoadFirst(a + i * lda + p, rest);
#pragma GCC unroll 8
      for(int q = 0; q < NJ; ++q)
        acc[i][q] = V::Fma(av, bv[q], acc[i][q]);
    }
  }
#pragma GCC unroll 8
  for(int i = 0; i < M; ++i) {
    float* out = c + i * ldc;
    if constexpr(NJ % 4 == 0) {
      // Each four of the block reduce as a block of four does: the same sums, whatever NJ.
#pragma GCC unroll 2
      for(int q = 0; q < NJ; q += 4) {
        __m128 r = _mm_mul_ps(V::Sum4(acc[i][q], acc[i][q + 1], acc[i][q + 2], acc[i][q + 3]), _mm_set1_ps(alpha));
        if(beta != 0.f)
          r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(beta), _mm_loadu_ps(out + q)));
        _mm_storeu_ps(out + q, r);
      }
    } else {
#pragma GCC unroll 8
      for(int q = 0; q < NJ; ++q) {
        const float sum = alpha * V::Sum(acc[i][q]);
        out[q] = beta != 0.f ? sum + beta * out[q] : sum;
      }
    }
  }
}

// Calls rows(i, integral_constant<R>) for the groups of R <= G rows that make up m: groups of G,
// then what is left.
template <int G, class Rows> inline void forRowGroups(std::int64_t m, Rows rows) {
  static_assert(G == 2 || G == 4, "row groups of two or four");
  std::int64_t i = 0;
  for(; i + G <= m; i += G)
    rows(i, std::integral_constant<int, G>());
  switch(m - i) {
    case 3:
      rows(i, std::integral_constant < int, G == 4 ? 3 : 1 > ());
      break;
    case 2:
      rows(i, std::integral_constant < int, G == 4 ? 2 : 1 > ());
      break;
    case 1:
      rows(i, std::integral_constant<int, 1>());
      break;
    default:
      break;
  }
}

// Calls f(integral_constant<count>) for a run-time count in [1, N].
template <int N, class F> inline void withVectors(int count, F f) {
  if constexpr(N >= 1) {
    if(count == N)
      f(std::integral_constant<int, N>());
    else
      withVectors<N - 1>(count, f);
  }
}

// B read by rows. Blocks of columns outside, groups of rows inside: a block of B is read from
// memory once and again from cache for the other rows.
template <class V, int NV>
inline void byColumns(std::int64_t m,
                      const float* a,
                      std::int64_t rowStep,
                      std::int64_t colStep,
                      const float* b,
                      std::int64_t ldb,
                      std::int64_t n,
                      std::int64_t k,
                      float alpha,
                      float beta,
                      float* c,
                      std::int64_t ldc) {
  constexpr int W = V::kFloats;
  std::int64_t j = 0;
  auto columns = [&](auto vectors, auto partial, int last) {
    forRowGroups<4>(m, [&](std::int64_t i, auto rows) {
      columnBlock<V, decltype(rows)::value, decltype(vectors)::value, decltype(partial)::value>(
          a + i * rowStep, rowStep, colStep, b + j, ldb, k, last, alpha, beta, c + i * ldc + j, ldc);
    });
  };
  for(; j + NV * W <= n; j += NV * W)
    columns(std::integral_constant<int, NV>(), std::false_type(), W);
  // What is left, fewer than NV whole vectors and perhaps part of one, is one block: its sums run
  // side by side instead of one vector after another, each a chain of k dependent steps (an
  // attention's few columns).
  if(j < n) {
    const int vectors = static_cast<int>((n - j + W - 1) / W), last = static_cast<int>(n - j) - (vectors - 1) * W;
    withVectors<NV>(vectors, [&](auto count) {
      if(last == W)
        columns(count, std::false_type(), W);
      else
        columns(count, std::true_type(), last);
    });
  }
}

// B transposed, A's rows contiguous. Blocks of four rows of B outside, groups of kDotRows rows of
// A inside, for the same reason.
template <class V>
inline void byDots(std::int64_t m,
                   const float* a,
                   std::int64_t lda,
                   const float* b,
                   std::int64_t ldb,
                   std::int64_t n,
                   std::int64_t k,
                   float alpha,
                   float beta,
                   float* c,
                   std::int64_t ldc) {
  std::int64_t j = 0;
  auto dots = [&](auto blockRows) {
    forRowGroups<V::kDotRows>(m, [&](std::int64_t i, auto rows) {
      dotBlock<V, decltype(rows)::value, decltype(blockRows)::value>(a + i * lda, lda, b + j * ldb, ldb, k, alpha, beta,
                                                                     c + i * ldc + j, ldc);
    });
  };
  // One row of A (a query against its keys) takes eight rows of B at a time: its dot products are
  // short chains, and eight of them side by side keep the multiply-adds busy.
  if(m == 1)
    for(; j + 8 <= n; j += 8)
      dotBlock<V, 1, 8>(a, lda, b + j * ldb, ldb, k, alpha, beta, c + j, ldc);
  for(; j + 4 <= n; j += 4)
    dots(std::integral_constant<int, 4>());
  for(; j < n; ++j)
    dots(std::integral_constant<int, 1>());
}

template <class V>
void product(bool transA,
             bool transB,
             std::int64_t m,
             std::int64_t n,
             std::int64_t k,
             float alpha,
             const float* a,
             std::int64_t lda,
             const float* b,
             std::int64_t ldb,
             float beta,
             float* c,
             std::int64_t ldc) {
  if(m <= 0 || n <= 0)
    return;
  if(k <= 0) {
    for(std::int64_t i = 0; i < m; ++i)
      for(std::int64_t j = 0; j < n; ++j)
        c[i * ldc + j] = beta != 0.f ? beta * c[i * ldc + j] : 0.f;
    return;
  }
  if(!transB) {
    // Fewer rows leave registers for more accumulators along a row of B.
    const std::int64_t rowStep = transA ? 1 : lda, colStep = transA ? lda : 1;
    if(m == 1)
      byColumns<V, V::columnVectors(1)>(m, a, rowStep, colStep, b, ldb, n, k, alpha, beta, c, ldc);
    else if(m == 2)
      byColumns<V, V::columnVectors(2)>(m, a, rowStep, colStep, b, ldb, n, k, alpha, beta, c, ldc);
    else if(m == 3)
      byColumns<V, V::columnVectors(3)>(m, a, rowStep, colStep, b, ldb, n, k, alpha, beta, c, ldc);
    else
      byColumns<V, V::columnVectors(4)>(m, a, rowStep, colStep, b, ldb, n, k, alpha, beta, c, ldc);
    return;
  }
  if(!transA) {
    byDots<V>(m, a, lda, b, ldb, n, k, alpha, beta, c, ldc);
    return;
  }
  // A holds k rows of m: the rows of op(A) are copied, a group at a time and a chunk of k at a
  // time; the chunks after the first add to what the first one wrote.
  constexpr int G = V::kDotRows;
  constexpr std::int64_t kChunk = 256;
  alignas(64) float rowsOfA[G * kChunk];
  forRowGroups<G>(m, [&](std::int64_t i, auto rows) {
    constexpr int R = decltype(rows)::value;
    for(std::int64_t p0 = 0; p0 < k; p0 += kChunk) {
      const std::int64_t chunk = std::min(kChunk, k - p0);
#pragma GCC unroll 8
      for(int r = 0; r < R; ++r)
        for(std::int64_t p = 0; p < chunk; ++p)
          rowsOfA[r * kChunk + p] = a[(p0 + p) * lda + i + r];
      byDots<V>(R, rowsOfA, kChunk, b + p0, ldb, n, chunk, alpha, p0 == 0 ? beta : 1.f, c + i * ldc, ldc);
    }
  });
}

// The products of a batch in one loop at this level: an attention's products are a few dozen
// multiply-adds each, and a call per matrix costs more.
template <class V> void productBatch(const BatchProduct& p) {
  p.forEach([&p](const float* a, const float* b, float beta, float* c) {
    product<V>(p.transA, p.transB, p.m, p.n, p.k, p.alpha, a, p.a.ld, b, p.b.ld, beta, c, p.ldc);
  });
}

}  // namespace small_prod
}  // namespace cpu
}  // namespace valtren
