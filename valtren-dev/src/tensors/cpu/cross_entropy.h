#pragma once

// Label-smoothed cross-entropy straight from logits (the row maximum subtracted, no probabilities
// stored): out[i] = (1 - alpha) * (-log softmax(x_i)[label_i]) + alpha * mean_j(-log softmax(x_i)[j]).
// Labels are uint32, one per row, and must lie below the row length.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

void CrossEntropy(Tensor out, Tensor logits, Tensor indices, float alpha);
// grad += gradient of the cross-entropy times adj (one value per row).
void CrossEntropyGrad(Tensor grad, Tensor adj, Tensor logits, Tensor indices, float alpha);

}  // namespace cpu
}  // namespace valtren
