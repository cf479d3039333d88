#pragma once

// The in-place steps that turn uniform random numbers into what the random initialisers need.
// The uniform numbers are drawn into the tensor beforehand.

#include "functional/functional.h"
#include "tensors/cpu/element.h"
#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

namespace detail {
// mask * scale where the mask is set, +0 where it is not, whatever the scale: a dropout
// probability of 1 gives an infinite scale that no element may receive.
struct MaskedScale {
  static float apply(float mask, float scale) { return mask != 0.0f ? mask * scale : 0.0f; }
  static float32x4 apply(const float32x4& mask, const float32x4& scale) {
    return _mm_and_ps(_mm_cmpneq_ps(mask, _mm_setzero_ps()), _mm_mul_ps(mask, scale));
  }
};
}  // namespace detail

// u becomes s + t where u < p, else t (NaN counts as not below p). Dropout with drop
// probability q uses p = 1 - q, s = 1 / (1 - q), t = 0.
inline void bernoulliStep(Tensor out, float p, float s, float t) {
  using namespace functional;
  auto mask = greater(p, _1);
  Element(_1 = BinaryNode<detail::MaskedScale, decltype(mask), Constant>(mask, Constant(s)) + t, out);
}

// u becomes -log(-log(u)); u must lie strictly between 0 and 1.
inline void gumbelStep(Tensor out) {
  using namespace functional;
  Element(_1 = -log(-log(_1)), out);
}

}  // namespace cpu
}  // namespace valtren
