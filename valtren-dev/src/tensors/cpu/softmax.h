#pragma once

// Softmax and log-softmax over the last axis, forward and backward, on float32 tensors.
// Softmax and LogSoftmax check the types and take the widest kernel the processor has (AVX-512 or
// AVX2, softmax_kernels.h, any row width); without either, the four-lane kernel when out's last
// dimension is a multiple of 4 and the one-lane kernel otherwise. All compute the same function,
// not the same bits.

#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

void SoftmaxX4(Tensor out, Tensor in);
void SoftmaxScalar(Tensor out, Tensor in);
void LogSoftmaxX4(Tensor out, Tensor in);
void LogSoftmaxScalar(Tensor out, Tensor in);

void Softmax(Tensor out, Tensor in);
void LogSoftmax(Tensor out, Tensor in);

// grad += backward of softmax; val is the softmax output.
void SoftmaxGrad(Tensor grad, Tensor adj, Tensor val);
// grad += backward of log-softmax; val is the log-softmax output.
void LogSoftmaxGrad(Tensor grad, Tensor adj, Tensor val);

}  // namespace cpu
}  // namespace valtren
