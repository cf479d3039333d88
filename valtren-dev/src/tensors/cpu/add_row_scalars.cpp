/*
 * Adds one scalar to each row, four floats at a time, for shapes the caller has checked first.
 */
#include "tensors/cpu/add_row_scalars.h"

#include "functional/float32x4.h"

#include <cstdint>

namespace valtren {
namespace cpu {

bool isRowScalarSum(const Shape& out, const Shape& rows, const Shape& scalars) {
  int n = static_cast<int>(out.size());
  if(n == 0 || rows.size() != out.size() || scalars.size() != out.size())
    return false;
  // Out [2, 3] passes with rows [2, 3] and scalars [2, 1], but not with scalars [1, 1].
  for(int i = 0; i < n; ++i)
    if(rows[i] != out[i] || scalars[i] != (i == n - 1 ? 1 : out[i]))
      return false;
  return true;
}

void AddRowScalars(Tensor out, Tensor rows, Tensor scalars) {
  const std::int64_t width = out->shape()[-1];
  // The scalars' last dimension is 1, so their element count is the number of rows.
  const std::int64_t count = scalars->shape().elements();
  const float* in = rows->data<float>();
  const float* add = scalars->data<float>();
  float* o = out->data<float>();
  for(std::int64_t r = 0; r < count; ++r) {
    const float* x = in + r * width;
    float* y = o + r * width;
    const float c = add[r];
    const float32x4 c4(c);
    std::int64_t j = 0;
    // Width 10 takes two vector steps, then j = 8 and 9 singly.
    for(; j + 4 <= width; j += 4)
      (float32x4::load(x + j) + c4).store(y + j);
    for(; j < width; ++j)
      y[j] = x[j] + c;
  }
}

}  // namespace cpu
}  // namespace valtren
