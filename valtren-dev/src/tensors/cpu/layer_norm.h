#pragma once

// Layer normalisation over the last axis with a gain and an optional bias (an empty handle).
// A gain or bias whose last dimension is at most 1 is one value for every column.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

void LayerNormalization(Tensor out, Tensor in, Tensor gamma, Tensor beta, float eps);
// LayerNormalization of x + residual (one shape): the sum made a few rows at a time in out and
// normalised there, the bits of a plus and then the normalisation.
void LayerNormalizationOfSum(Tensor out, Tensor x, Tensor residual, Tensor gamma, Tensor beta, float eps);

// Adds into gradX, gradGamma and, when beta is given, gradBeta (which must then be given too).
void LayerNormalizationGrad(Tensor gradX, Tensor gradGamma, Tensor gradBeta, Tensor adj, Tensor y, Tensor x,
                            Tensor gamma, Tensor beta, float eps);

}  // namespace cpu
}  // namespace valtren
