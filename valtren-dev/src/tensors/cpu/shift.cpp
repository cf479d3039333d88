/*
 * Moves a tensor's values by a flat distance, filling the vacated positions with a pad value, and
 * adds gradients back along the same distance. checkOperands must pass first, because the loops
 * rely on equal sizes.
 */
#include "tensors/cpu/shift.h"

#include "common/logging.h"
#include "common/types.h"

#include <cstdint>

namespace valtren {
namespace cpu {

namespace {

// Shift {1, 0} on shape {2, 3} gives 3. Missing trailing axes count as 0.
std::int64_t flatOffset(const Shape& shift, const Shape& shape) {
  std::int64_t offset = 0;
  for(int i = 0; i < static_cast<int>(shift.size()); ++i)
    offset += std::int64_t(shift.data()[i]) * shape.stride(i);
  return offset;
}

// Both tensors are walked over the same flat range: a smaller one would be read or written past.
void checkOperands(const char* function, int line, const Tensor& a, const Tensor& b, const Shape& shift) {
  matchOrAbort<float>(a->type());
  matchOrAbort<float>(b->type());
  if(a->shape() != b->shape())
    abortAt(function, __FILE__, line, "Shift of shape {} onto shape {}", b->shape(), a->shape());
  if(shift.size() > a->shape().size())
    abortAt(function, __FILE__, line, "Shift {} has more axes than shape {}", shift, a->shape());
}

}  // namespace

void Shift(Tensor out, Tensor in, Shape shift, float padValue) {
  checkOperands("valtren::cpu::Shift", __LINE__, out, in, shift);
  const std::int64_t offset = flatOffset(shift, in->shape());
  const std::int64_t n = static_cast<std::int64_t>(out->size());
  const float* x = in->data<float>();
  float* y = out->data<float>();
  for(std::int64_t k = 0; k < n; ++k) {
    // With offset 3, y[3] takes x[0] and y[0] to y[2] are padded; a negative offset pads the end.
    // out must not share storage with in, as a positive offset would read values already
    // overwritten.
    const std::int64_t from = k - offset;
    y[k] = from >= 0 && from < n ? x[from] : padValue;
  }
}

void ShiftGrad(Tensor grad, Tensor adj, Shape shift) {
  checkOperands("valtren::cpu::ShiftGrad", __LINE__, grad, adj, shift);
  const std::int64_t offset = flatOffset(shift, adj->shape());
  const std::int64_t n = static_cast<std::int64_t>(grad->size());
  const float* a = adj->data<float>();
  float* g = grad->data<float>();
  for(std::int64_t k = 0; k < n; ++k) {
    const std::int64_t from = k + offset;
    // Values shifted out of range get no gradient, and adjoints of padded positions are never
    // read.
    if(from >= 0 && from < n)
      g[k] += a[from];
  }
}

}  // namespace cpu
}  // namespace valtren
