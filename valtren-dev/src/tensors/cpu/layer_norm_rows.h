#pragma once

// Row kernel of layer normalisation: each row to zero mean and unit (population) variance, then
// scaled by the gain and shifted by the bias. The sums run in blocks of 8 on two four-lane
// accumulators once a row has 8 values; results are reproducible only with this exact order.

#include "functional/float32x4.h"

#include <cmath>
#include <type_traits>

namespace valtren {
namespace cpu {

enum class GainForm { single, perColumn };
enum class BiasForm { none, single, perColumn };

namespace detail {

// Elements 8k..8k+3 go to one accumulator, 8k+4..8k+7 to the other; the lanes of their sum are
// combined as (S0 + S2) + (S1 + S3); the tail is added one value at a time.
template <class Term> inline float blockedSum(const float* x, int n, const Term& term) {
  float sum = 0.0f;
  int j = 0;
  if(n >= 8) {
    float32x4 a(0.0f), b(0.0f);
    for(; j + 8 <= n; j += 8) {
      a = a + term(float32x4::load(x + j));
      b = b + term(float32x4::load(x + j + 4));
    }
    float32x4 s = a + b;
    sum = (s[0] + s[2]) + (s[1] + s[3]);
  }
  for(; j < n; ++j)
    sum += term(x[j]);
  return sum;
}

inline float rowSum(const float* x, int n) {
  return blockedSum(x, n, [](const auto& v) { return v; });
}

inline float squaredDeviations(const float* x, int n, float mean) {
  const float32x4 mean4(mean);
  return blockedSum(x, n, [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr(std::is_same<V, float>::value) {
      float d = v - mean;
      return d * d;
    } else {
      float32x4 d = v - mean4;
      return d * d;
    }
  });
}

}  // namespace detail

// bias is null for BiasForm::none. rows = 0 writes nothing.
template <GainForm gainForm, BiasForm biasForm>
void LayerNormalizationRows(float* out, const float* in, const float* gain, const float* bias, float eps, int rows,
                            int cols) {
  const float invN = 1.0f / static_cast<float>(cols);
  for(int r = 0; r < rows; ++r, in += cols, out += cols) {
    const float mean = invN * detail::rowSum(in, cols);
    const float squares = detail::squaredDeviations(in, cols, mean);
    const float sigma = std::sqrt(invN * squares + eps);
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

}  // namespace cpu
}  // namespace valtren
