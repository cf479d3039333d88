#pragma once

// The three ways an aggregation runs, each with its fixed order of accumulation:
//   row kernel:    one accumulator per row of the full shape's last axis, strictly left to right;
//   generic:       per output element, a fold over the box of positions that collapse onto it,
//                  one accumulator per level (the innermost sums a line, the next sums lines...);
//   direct:        the output has the full shape, so each element receives exactly one value.
// Every path merges scale * value into the output element with the aggregator; nothing clears it.

#include "functional/expression.h"
#include "functional/shape.h"
#include "functional/tensor.h"

#include <cstddef>

namespace valtren {
namespace cpu {

using FloatView = functional::Tensor<float>;
template <std::size_t K> using FloatViews = functional::TensorList<float, K>;

namespace detail {
// c3 = m mod d3, c2 = (m / d3) mod d2, ... with d the given dims.
inline void splitIndex(int m, const int* dims, int* c) {
  c[3] = m % dims[3];
  m /= dims[3];
  c[2] = m % dims[2];
  m /= dims[2];
  c[1] = m % dims[1];
  m /= dims[1];
  c[0] = m % dims[0];
}
}  // namespace detail

// The fold over dimensions L to 3 of the box at output coordinate c; every level starts its own
// accumulator at init and hands it up as the second operand of the parent's aggregator.
template <int L, class F, class Agg, std::size_t K>
float aggregateLoop4(const F& f,
                     float init,
                     const Agg& agg,
                     const FloatViews<K>& in,
                     const functional::IndexArray<K>& idx,
                     const int* box,
                     const int* c) {
  float acc = init;
  for(int i = 0; i < box[L]; ++i) {
    functional::IndexArray<K> next;
    for(std::size_t t = 0; t < K; ++t)
      next[t] = idx[t] + (c[L] + i) * in[t].shape.bstrides[L];
    float r;
    if constexpr(L < 3)
      r = aggregateLoop4<L + 1>(f, init, agg, in, next, box, c);
    else
      r = f.at(in, next);
    acc = agg(acc, r);
  }
  return acc;
}

// Output whose last dimension is 1 against a full shape whose last dimension is not: each row of
// the full shape is folded and merged into the output element the row broadcasts onto.
template <class F, class Agg, std::size_t K>
void aggregateReduceLastAxis(const F& f,
                             float init,
                             const Agg& agg,
                             const functional::ConstantShape<4>& full,
                             const FloatView& out,
                             const FloatViews<K>& in,
                             float scale) {
  const int length = full.dims[3];
  const int rows = static_cast<int>(full.elements) / length;
  bool contiguous = true;
  for(std::size_t t = 0; t < K; ++t)
    contiguous = contiguous && in[t].shape.elements == full.elements;
  // The output keeps every row when it holds one element per row; else the row's coordinates
  // (without the last axis) are taken through the output's broadcast strides.
  const bool rowPerElement = out.shape.elements == rows;

  for(int r = 0; r < rows; ++r) {
    int c[4];
    detail::splitIndex(r * length, full.dims, c);
    float acc = init;
    if(contiguous) {
      for(int j = 0; j < length; ++j)
        acc = agg(acc, f.at(in, r * length + j));
    } else {
      functional::IndexArray<K> idx;
      int step[K];
      for(std::size_t t = 0; t < K; ++t) {
        const int* b = in[t].shape.bstrides;
        idx[t] = c[0] * b[0] + c[1] * b[1] + c[2] * b[2];
        step[t] = b[3];
      }
      for(int j = 0; j < length; ++j) {
        acc = agg(acc, f.at(in, idx));
        for(std::size_t t = 0; t < K; ++t)
          idx[t] += step[t];
      }
    }
    const int* ob = out.shape.bstrides;
    int o = rowPerElement ? r : c[0] * ob[0] + c[1] * ob[1] + c[2] * ob[2];
    out.data[o] = agg(out.data[o], acc * scale);
  }
}

template <class F, class Agg, std::size_t K>
void aggregateGeneric(const F& f,
                      float init,
                      const Agg& agg,
                      const functional::ConstantShape<4>& full,
                      const FloatView& out,
                      const FloatViews<K>& in,
                      float scale) {
  const int n = static_cast<int>(out.shape.elements);
  bool same = out.shape.elements == full.elements;
  for(std::size_t t = 0; t < K; ++t)
    same = same && in[t].shape.elements == out.shape.elements;
  if(same) {
    for(int j = 0; j < n; ++j)
      out.data[j] = agg(out.data[j], f.at(in, j) * scale);
    return;
  }
  int box[4];
  for(int k = 0; k < 4; ++k)
    box[k] = full.dims[k] / out.shape.dims[k];
  functional::IndexArray<K> base;
  for(std::size_t t = 0; t < K; ++t)
    base[t] = 0;
  for(int j = 0; j < n; ++j) {
    int c[4];
    detail::splitIndex(j, out.shape.dims, c);
    const int* s = out.shape.strides;
    int o = c[0] * s[0] + c[1] * s[1] + c[2] * s[2] + c[3] * s[3] + static_cast<int>(out.shape.offset);
    float r = aggregateLoop4<0>(f, init, agg, in, base, box, c);
    out.data[o] = agg(out.data[o], r * scale);
  }
}

// The output has the full shape. Without a broadcast input one flat index serves every tensor;
// with one, each input is addressed through its broadcast strides, in the same output order.
template <class F, class Agg, std::size_t K>
void aggregateDirect(const F& f, const Agg& agg, const FloatView& out, const FloatViews<K>& in, float scale, bool broadcast) {
  if(!broadcast) {
    const int n = static_cast<int>(out.shape.elements);
    for(int k = 0; k < n; ++k)
      out.data[k] = agg(out.data[k], f.at(in, k) * scale);
    return;
  }
  const int* d = out.shape.dims;
  int k = 0;
  for(int c0 = 0; c0 < d[0]; ++c0)
    for(int c1 = 0; c1 < d[1]; ++c1)
      for(int c2 = 0; c2 < d[2]; ++c2) {
        functional::IndexArray<K> idx;
        int step[K];
        for(std::size_t t = 0; t < K; ++t) {
          const int* b = in[t].shape.bstrides;
          idx[t] = c0 * b[0] + c1 * b[1] + c2 * b[2];
          step[t] = b[3];
        }
        for(int c3 = 0; c3 < d[3]; ++c3, ++k) {
          out.data[k] = agg(out.data[k], f.at(in, idx) * scale);
          for(std::size_t t = 0; t < K; ++t)
            idx[t] += step[t];
        }
      }
}

}  // namespace cpu
}  // namespace valtren
