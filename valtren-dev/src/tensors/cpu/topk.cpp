#include "tensors/cpu/topk.h"

#include "common/logging.h"
#include "tensors/cpu/heap_partial_sort.h"

#include <cstdint>
#include <numeric>
#include <vector>

namespace valtren {
namespace cpu {

void TopK(Tensor outValues,
          Tensor outIndices,
          std::shared_ptr<Allocator> /*allocator*/,
          const Tensor in,
          int k,
          int axis,
          bool descending) {
  const Shape& shape = in->shape();
  ABORT_UNLESS(axis == static_cast<int>(shape.size()) - 1, "Currently only works for last axis");
  ABORT_UNLESS(in->type() == Type::float32, "Input should have type {}", Type::float32);
  ABORT_UNLESS(outIndices->type() == Type::uint32, "Output should be have type {}", Type::uint32);
  ABORT_UNLESS(outValues->type() == Type::float32, "Output values should have type {}", Type::float32);

  int cols = shape[axis];
  ABORT_IF(k > cols, "Cannot select more than {} elements for axis {}", cols, axis);
  ABORT_IF(k < 0, "Cannot select a negative number ({}) of elements for axis {}", k, axis);

  // Rows from the leading axes: an empty last axis gives no division and, with k = 0, no output.
  std::int64_t rows = 1;
  for(int i = 0; i < axis; ++i)
    rows *= shape[i];
  // Both outputs take k values of every row.
  ABORT_IF(static_cast<std::int64_t>(outValues->size()) < rows * k ||
               static_cast<std::int64_t>(outIndices->size()) < rows * k,
           "Top-{} outputs {} and {} do not hold {} rows of {}", k, outValues->shape(), outIndices->shape(), rows, k);
  if(k == 0)
    return;

  const float* data = in->data<float>();
  float* values = outValues->data<float>();
  std::uint32_t* positions = outIndices->data<std::uint32_t>();

  // One permutation for the call; each row starts from the order the previous row left, which
  // decides how equal values are ordered.
  std::vector<std::uint32_t> perm(static_cast<std::size_t>(cols));
  std::iota(perm.begin(), perm.end(), 0u);

  for(std::int64_t r = 0; r < rows; ++r) {
    const float* s = data + r * cols;
    if(descending)
      heapPartialSort(perm.data(), perm.size(), static_cast<std::size_t>(k),
                      [s](std::uint32_t x, std::uint32_t y) { return s[x] > s[y]; });
    else
      heapPartialSort(perm.data(), perm.size(), static_cast<std::size_t>(k),
                      [s](std::uint32_t x, std::uint32_t y) { return s[x] < s[y]; });
    for(int j = 0; j < k; ++j) {
      positions[r * k + j] = perm[j];
      values[r * k + j] = s[perm[j]];
    }
  }
}

}  // namespace cpu
}  // namespace valtren
