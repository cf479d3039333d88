#pragma once

// One entry per tensor operation that is not an element-wise expression, for node operations,
// initialisers and recurrent cells. Everything computes on the CPU, so an entry forwards to the
// kernel of the same name; Softmax and LogSoftmax check their types and pick the four-lane or the
// one-lane kernel, Concatenate and Split pick the layout by axis. The written tensor comes first,
// then the inputs, then plain values; gradient entries and Split add into their outputs.

#include "common/shape.h"
#include "tensors/cpu/attention.h"
#include "tensors/cpu/concat.h"
#include "tensors/cpu/copy_cast.h"
#include "tensors/cpu/cross_entropy.h"
#include "tensors/cpu/highway.h"
#include "tensors/cpu/layer_norm.h"
#include "tensors/cpu/prod.h"
#include "tensors/cpu/select.h"
#include "tensors/cpu/shift.h"
#include "tensors/cpu/softmax.h"
#include "tensors/cpu/topk.h"
#include "tensors/cpu/transpose.h"
#include "tensors/tensor.h"

#include <memory>
#include <vector>

namespace valtren {

class Allocator;

inline void CopyCast(Tensor out, Tensor in) { cpu::CopyCast(out, in); }

inline void Prod(Tensor C, Tensor A, Tensor B, bool transA, bool transB, float beta = 0.f, float scalar = 1.f) {
  cpu::Prod(C, A, B, transA, transB, beta, scalar);
}

inline void ProdBatched(Tensor C, std::shared_ptr<Allocator> allocator, Tensor A, Tensor B, bool transA, bool transB,
                        float beta = 0.f, float scalar = 1.f) {
  cpu::ProdBatched(C, allocator, A, B, transA, transB, beta, scalar);
}

inline void CSRProd(Tensor C, std::shared_ptr<Allocator> allocator, Tensor values, Tensor indices, Tensor offsets,
                    Tensor D, bool transS, bool swapOperands, float beta = 0.f) {
  cpu::CSRProd(C, allocator, values, indices, offsets, D, transS, swapOperands, beta);
}

inline void Softmax(Tensor out, Tensor in) { cpu::Softmax(out, in); }
inline void SoftmaxGrad(Tensor grad, Tensor adj, Tensor val) { cpu::SoftmaxGrad(grad, adj, val); }
inline void LogSoftmax(Tensor out, Tensor in) { cpu::LogSoftmax(out, in); }
inline void LogSoftmaxGrad(Tensor grad, Tensor adj, Tensor val) { cpu::LogSoftmaxGrad(grad, adj, val); }

// beta may be empty.
inline void LayerNormalization(Tensor out, Tensor in, Tensor gamma, Tensor beta, float eps) {
  cpu::LayerNormalization(out, in, gamma, beta, eps);
}

// The CPU kernel needs no scratch memory: the allocator stays here.
inline void LayerNormalizationGrad(std::shared_ptr<Allocator> /*allocator*/, Tensor gradX, Tensor gradGamma,
                                   Tensor gradBeta, Tensor adj, Tensor y, Tensor x, Tensor gamma, Tensor beta,
                                   float eps) {
  cpu::LayerNormalizationGrad(gradX, gradGamma, gradBeta, adj, y, x, gamma, beta, eps);
}

inline void Rows(Tensor out, Tensor in, Tensor indices) { cpu::Rows(out, in, indices); }
inline void RowsGrad(Tensor grad, Tensor adj, Tensor indices) { cpu::RowsGrad(grad, adj, indices); }
inline void Cols(Tensor out, Tensor in, Tensor indices) { cpu::Cols(out, in, indices); }
inline void ColsGrad(Tensor grad, Tensor adj, Tensor indices) { cpu::ColsGrad(grad, adj, indices); }
inline void Gather(Tensor out, Tensor in, Tensor indices, int axis) { cpu::Gather(out, in, indices, axis); }
inline void GatherGrad(Tensor grad, Tensor adj, Tensor indices, int axis) { cpu::GatherGrad(grad, adj, indices, axis); }

inline void Transpose(Tensor out, Tensor in, const std::vector<int>& axes) { cpu::Transpose(out, in, axes); }
inline void TransposeGrad(Tensor grad, Tensor adj, const std::vector<int>& axes) { cpu::TransposeGrad(grad, adj, axes); }

// axis: non-negative, counted from the front.
inline void Concatenate(Tensor out, const std::vector<Tensor>& inputs, int axis) { cpu::Concatenate(out, inputs, axis); }
inline void Split(std::vector<Tensor> outputs, Tensor in, int axis) { cpu::Split(outputs, in, axis); }

inline void CrossEntropy(Tensor out, Tensor logits, Tensor indices, float alpha) {
  cpu::CrossEntropy(out, logits, indices, alpha);
}
inline void CrossEntropyGrad(Tensor grad, Tensor adj, Tensor logits, Tensor indices, float alpha) {
  cpu::CrossEntropyGrad(grad, adj, logits, indices, alpha);
}

inline void Shift(Tensor out, Tensor in, Shape shift, float padValue = 0.f) { cpu::Shift(out, in, shift, padValue); }
inline void ShiftGrad(Tensor grad, Tensor adj, Shape shift) { cpu::ShiftGrad(grad, adj, shift); }

inline void Highway(Tensor out, Tensor in1, Tensor in2, Tensor t) { cpu::Highway(out, in1, in2, t); }
inline void HighwayGrad(Tensor out1, Tensor out2, Tensor outt, Tensor in1, Tensor in2, Tensor t, Tensor adj) {
  cpu::HighwayGrad(out1, out2, outt, in1, in2, t, adj);
}

inline void Attention(Tensor out, Tensor va, Tensor context, Tensor state) { cpu::Attention(out, va, context, state); }
inline void AttentionGrad(Tensor gradVa, Tensor gradContext, Tensor gradState, Tensor va, Tensor context, Tensor state,
                          Tensor adj) {
  cpu::AttentionGrad(gradVa, gradContext, gradState, va, context, state, adj);
}

inline void TopK(Tensor outValues, Tensor outIndices, std::shared_ptr<Allocator> allocator, Tensor in, int k, int axis,
                 bool descending) {
  cpu::TopK(outValues, outIndices, allocator, in, k, axis, descending);
}

}  // namespace valtren
