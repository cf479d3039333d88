#pragma once

// Fixed-rank view of a Shape for the element-wise kernels: dimensions right-aligned into N slots
// (leading 1s), row-major strides, and broadcast strides that are 0 on every axis of size 1, so
// that broadcasting costs one addition per axis and nothing else.

#include "common/logging.h"
#include "common/shape.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace valtren {
namespace functional {

template <int N> struct ConstantShape {
  int dims[N];
  int strides[N];
  int bstrides[N];
  std::int64_t elements;
  std::int64_t offset;

  ConstantShape() : ConstantShape(1) {}
  // Aborts for a shape of more than N dimensions. `lanes` divides the last dimension (the
  // four-lane view; the caller has checked that it divides).
  explicit ConstantShape(const Shape& shape, int lanes = 1);

  static constexpr int size() { return N; }

private:
  explicit ConstantShape(int fill) : elements(1), offset(0) {
    for(int k = 0; k < N; ++k)
      dims[k] = fill;
    update();
  }

  // Strides are products of the later dimensions; counted in 64 bits so that one beyond the
  // int range (possible beside an empty axis) is refused instead of wrapping.
  void update() {
    std::int64_t product = 1;
    for(int k = N - 1; k >= 0; --k) {
      if(product > INT_MAX)
        stridesTooLarge(product);
      strides[k] = static_cast<int>(product);
      product *= dims[k];
    }
    elements = product;
    for(int k = 0; k < N; ++k)
      bstrides[k] = dims[k] == 1 ? 0 : strides[k];
  }

  [[noreturn]] static void stridesTooLarge(std::int64_t stride) {
    abortAt("valtren::functional::ConstantShape", __FILE__, __LINE__, "Stride {} does not fit in 32 bits", stride);
  }
};

namespace detail {
[[noreturn]] inline void tooManyDimensions(int dims) {
  abortAt("valtren::functional::ConstantShape<4>::ConstantShape", __FILE__, __LINE__,
          "Recompile with CONST_SHAPE_DIMS >= {}", dims);
}
}  // namespace detail

template <int N> inline ConstantShape<N>::ConstantShape(const Shape& shape, int lanes) : elements(1), offset(0) {
  // Compared unsigned, as the count is.
  if(shape.size() > static_cast<std::size_t>(N))
    detail::tooManyDimensions(static_cast<int>(shape.size()));
  const int missing = N - static_cast<int>(shape.size());
  const int* source = shape.data();
  for(int k = 0; k < N; ++k)
    dims[k] = k < missing ? 1 : source[k - missing];
  if(lanes == 4)
    dims[N - 1] /= 4;
  else if(lanes != 1)
    dims[N - 1] /= lanes;
  update();
}

}  // namespace functional
}  // namespace valtren
