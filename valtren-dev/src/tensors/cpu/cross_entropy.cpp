/*
 * Computes label-smoothed cross-entropy per row of logits, and its gradient. Both entry points
 * check the label type and every row's label before the loops, because a label is then used to
 * index or match a column unchecked. Each row is shifted by its maximum before exponentiation.
 */
#include "tensors/cpu/cross_entropy.h"

#include "common/logging.h"
#include "common/types.h"
#include "tensors/cpu/rows_of.h"

#include <cmath>
#include <cstdint>

namespace valtren {
namespace cpu {

namespace {

// Labels come from the data: each row's label must name a column of that row.
void checkLabels(Tensor indices, int rows, int cols) {
  // Surplus labels are tolerated and ignored; only the first `rows` are read.
  ABORT_IF(indices->size() < static_cast<std::size_t>(rows), "{} labels for {} rows of logits", indices->size(), rows);
  const std::uint32_t* labels = indices->data<std::uint32_t>();
  for(int i = 0; i < rows; ++i)
    if(labels[i] >= static_cast<std::uint32_t>(cols))
      ABORT("Label {} is out of range for rows of {} classes", labels[i], cols);
}

// Needs cols >= 1, since x[0] is read unconditionally. With finite logits, subtracting this
// maximum keeps every exponential at or below 1, so the row sum cannot overflow from large logits
// and is at least 1.
inline float rowMax(const float* x, int cols) {
  float m = x[0];
  for(int j = 1; j < cols; ++j)
    if(m < x[j])
      m = x[j];
  return m;
}

}  // namespace

void CrossEntropy(Tensor out, Tensor logits, Tensor indices, float alpha) {
  matchOrAbort<std::uint32_t>(indices->type());
  const int cols = lastDim(logits->shape());
  const int rows = leadingRows(logits->shape());
  checkLabels(indices, rows, cols);
  const std::uint32_t* labels = indices->data<std::uint32_t>();
  const float* x = logits->data<float>();
  float* y = out->data<float>();
  for(int i = 0; i < rows; ++i, x += cols) {
    const float m = rowMax(x, cols);
    float s = 0.0f;
    for(int j = 0; j < cols; ++j)
      s += std::exp(x[j] - m);
    float d = 0.0f;
    for(int j = 0; j < cols; ++j)
      d += x[j] - m;
    d = d / static_cast<float>(cols);
    const float l = std::log(s);
    // For logits {2, 0}, label 1 and alpha 0.1: s = 1.135, l = 0.127, ce = 2.127, d = -1, smooth =
    // 1.127, giving about 2.027.
    const float ce = (l - x[labels[i]]) + m;
    const float smooth = l - d;
    y[i] = (1.0f - alpha) * ce + smooth * alpha;
  }
}

void CrossEntropyGrad(Tensor grad, Tensor adj, Tensor logits, Tensor indices, float alpha) {
  matchOrAbort<std::uint32_t>(indices->type());
  const int cols = lastDim(logits->shape());
  const int rows = leadingRows(logits->shape());
  checkLabels(indices, rows, cols);
  const std::uint32_t* labels = indices->data<std::uint32_t>();
  const float* x = logits->data<float>();
  const float* a = adj->data<float>();
  float* g = grad->data<float>();
  for(int i = 0; i < rows; ++i, x += cols, g += cols) {
    const float m = rowMax(x, cols);
    float s = 0.0f;
    for(int j = 0; j < cols; ++j)
      s += std::exp(x[j] - m);
    const float uniform = 1.0f / static_cast<float>(cols);
    for(int j = 0; j < cols; ++j) {
      const float e = std::exp(x[j] - m);
      const float h = static_cast<std::uint32_t>(j) == labels[i] ? 1.0f : 0.0f;
      // Softmax minus the smoothed target. Two equal logits with label 0 and alpha 0.1 give -0.45
      // and 0.45.
      const float v = ((e / s) - h) + (h - uniform) * alpha;
      // Accumulates, so grad must already hold valid values.
      g[j] = v * a[i] + g[j];
    }
  }
}

}  // namespace cpu
}  // namespace valtren
