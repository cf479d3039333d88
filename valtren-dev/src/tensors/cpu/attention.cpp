/*
 * Scores rows by summing tanh(state + context) weighted by va over the channels, and propagates a
 * gradient back through the same sum. Both functions take the row count from the score or adjoint
 * tensor and return early when it is empty; sizes C and B come from the context. Scores are
 * overwritten, while gradients are added to what their tensors hold.
 */
#include "tensors/cpu/attention.h"

#include "common/logging.h"
#include "tensors/cpu/rows_of.h"

#include <cmath>

namespace valtren {
namespace cpu {

void Attention(Tensor out, Tensor va, Tensor context, Tensor state) {
  const int rows = leadingRows(out->shape());
  if(lastDim(out->shape()) == 0 || rows == 0)
    return;
  const Shape& shape = context->shape();
  const int C = shape.dim(-1);
  const int B = shape.dim(-2);
  const int S = shape.dim(-3);
  const int G = B * S;
  // G divides the row index below, so an empty context has to stop here; an empty output has
  // already returned.
  ABORT_IF(G == 0, "Attention over an empty context of {}", shape);

  const float* v = va->data<float>();
  const float* ctx = context->data<float>();
  const float* st = state->data<float>();
  float* y = out->data<float>();
  for(int i = 0; i < rows; ++i) {
    const float* cr = ctx + std::size_t(i % G) * C;
    // With B = 2 and S = 3, G is 6: output row 7 reads context row 1 and state row (7 / 6) * 2 + 7
    // % 2 = 3.
    const float* sr = st + std::size_t((i / G) * B + (i % B)) * C;
    float a = 0.0f;
    for(int c = 0; c < C; ++c)
      a += std::tanh(sr[c] + cr[c]) * v[c];
    y[i] = a;
  }
}

void AttentionGrad(Tensor gradVa, Tensor gradContext, Tensor gradState, Tensor va, Tensor context, Tensor state,
                   Tensor adj) {
  const int rows = leadingRows(adj->shape());
  if(lastDim(adj->shape()) == 0 || rows == 0)
    return;
  const Shape& shape = context->shape();
  const int C = shape.dim(-1);
  const int B = shape.dim(-2);
  // Adj row j pairs with context row j: more rows than the context holds have no meaning here.
  ABORT_IF(rows > leadingRows(shape), "Attention gradient of {} rows for a context of {} rows", rows,
           leadingRows(shape));

  const float* v = va->data<float>();
  const float* ctx = context->data<float>();
  const float* st = state->data<float>();
  const float* d = adj->data<float>();
  float* gv = gradVa->data<float>();
  float* gc = gradContext->data<float>();
  float* gs = gradState->data<float>();
  for(int j = 0; j < rows; ++j) {
    const std::size_t cr = std::size_t(j) * C;
    const std::size_t sr = std::size_t(j % B) * C;
    for(int c = 0; c < C; ++c) {
      const float t = std::tanh(st[sr + c] + ctx[cr + c]);
      // The derivative of tanh is 1 - t * t. State and context are summed inside it, so both
      // receive the same g: t = 0.5, v = 2, d = 1 gives 1.5, and va receives 0.5.
      const float g = ((1.0f - t * t) * v[c]) * d[j];
      gc[cr + c] += g;
      gs[sr + c] += g;
      gv[c] += t * d[j];
    }
  }
}

}  // namespace cpu
}  // namespace valtren
