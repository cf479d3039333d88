#pragma once

// Row kernel of layer normalisation: each row to zero mean and unit (population) variance, then
// scaled by the gain and shifted by the bias. The sums run in blocks of 8 on two four-lane
// accumulators once a row has 8 values; results are reproducible only with this exact order.

#include "functional/float32x4.h"

#include <cmath>
#include <cstddef>
#include <type_traits>

namespace valtren {
namespace cpu {

enum class GainForm { single, perColumn };
enum class BiasForm { none, single, perColumn };

namespace detail {

// Elements 8k..8k+3 go to one accumulator, 8k+4..8k+7 to the other; the lanes of their sum are
// combined as (S0 + S2) + (S1 + S3); the tail is added one value at a time. R rows a stride
// apart are summed side by side, each in that order: one row's sum is a chain of dependent
// additions, and several of them keep the adder busy. term(v, r) gives row r's term of v.
template <int R, class Term>
inline void blockedSums(const float* x, std::ptrdiff_t stride, int n, const Term& term, float (&sums)[R]) {
  int j = 0;
  for(int r = 0; r < R; ++r)
    sums[r] = 0.0f;
  if(n >= 8) {
    float32x4 a[R], b[R];
    for(int r = 0; r < R; ++r)
      a[r] = b[r] = float32x4(0.0f);
    for(; j + 8 <= n; j += 8) {
#pragma GCC unroll 4
      for(int r = 0; r < R; ++r) {
        a[r] = a[r] + term(float32x4::load(x + r * stride + j), r);
        b[r] = b[r] + term(float32x4::load(x + r * stride + j + 4), r);
      }
    }
    for(int r = 0; r < R; ++r) {
      float32x4 s = a[r] + b[r];
      sums[r] = (s[0] + s[2]) + (s[1] + s[3]);
    }
  }
  for(int r = 0; r < R; ++r)
    for(int i = j; i < n; ++i)
      sums[r] += term(x[r * stride + i], r);
}

template <int R> inline void rowSums(const float* x, std::ptrdiff_t stride, int n, float (&sums)[R]) {
  blockedSums<R>(
      x, stride, n, [](const auto& v, int) { return v; }, sums);
}

// Rows' sums of squared deviations from their means.
template <int R>
inline void squaredDeviations(const float* x, std::ptrdiff_t stride, int n, const float (&means)[R], float (&sums)[R]) {
  blockedSums<R>(
      x, stride, n,
      [&](const auto& v, int r) {
        using V = std::decay_t<decltype(v)>;
        if constexpr(std::is_same<V, float>::value) {
          float d = v - means[r];
          return d * d;
        } else {
          float32x4 d = v - float32x4(means[r]);
          return d * d;
        }
      },
      sums);
}

inline float squaredDeviations(const float* x, int n, float mean) {
  const float means[1] = {mean};
  float sums[1];
  squaredDeviations<1>(x, 0, n, means, sums);
  return sums[0];
}

// R rows of in into out, cols apart.
template <int R, GainForm gainForm, BiasForm biasForm>
inline void normalizeRowGroup(float* out, const float* in, const float* gain, const float* bias, float eps, int cols) {
  const float invN = 1.0f / static_cast<float>(cols);
  float means[R], squares[R];
  rowSums<R>(in, cols, cols, means);
  for(int r = 0; r < R; ++r)
    means[r] = invN * means[r];
  squaredDeviations<R>(in, cols, cols, means, squares);
  for(int r = 0; r < R; ++r, in += cols, out += cols) {
    const float mean = means[r];
    const float sigma = std::sqrt(invN * squares[r] + eps);
    const float scale = 1.0f / sigma;
    for(int j = 0; j < cols; ++j) {
      const float g = gainForm == GainForm::perColumn ? gain[j] : gain[0];
      float v = ((in[j] - mean) * scale) * g;
      if constexpr(biasForm == BiasForm::perColumn)
        v = v + bias[j];
      else if constexpr(biasForm == BiasForm::single)
        v = v + bias[0];
      out[j] = v;
    }
  }
}

}  // namespace detail

// bias is null for BiasForm::none. rows = 0 writes nothing. Four rows at a time, then one by one.
template <GainForm gainForm, BiasForm biasForm>
void LayerNormalizationRows(
    float* out, const float* in, const float* gain, const float* bias, float eps, int rows, int cols) {
  constexpr int kGroup = 4;
  int r = 0;
  for(; r + kGroup <= rows; r += kGroup)
    detail::normalizeRowGroup<kGroup, gainForm, biasForm>(out + std::ptrdiff_t(r) * cols, in + std::ptrdiff_t(r) * cols,
                                                          gain, bias, eps, cols);
  for(; r < rows; ++r)
    detail::normalizeRowGroup<1, gainForm, biasForm>(out + std::ptrdiff_t(r) * cols, in + std::ptrdiff_t(r) * cols,
                                                     gain, bias, eps, cols);
}

}  // namespace cpu
}  // namespace valtren
