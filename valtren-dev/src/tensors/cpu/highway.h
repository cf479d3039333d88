#pragma once

// Highway gate: out = s(t) * in1 + (1 - s(t)) * in2 with s the logistic function, every operand
// broadcast onto the output. Runs four lanes at a time when all last dimensions allow it.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

void Highway(Tensor out, Tensor in1, Tensor in2, Tensor t);
// Adds the gradients of in1, in2 and t into out1, out2 and outt, in that order.
void HighwayGrad(Tensor out1, Tensor out2, Tensor outt, Tensor in1, Tensor in2, Tensor t, Tensor adj);

}  // namespace cpu
}  // namespace valtren
