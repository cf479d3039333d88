#pragma once

// The kernels' view of one tensor: the address of its first float and its fixed-rank shape.
// Tensor<float> addresses single floats; Tensor<float32x4> addresses groups of four consecutive
// floats of the last dimension, with dims, strides and indices counted in groups. A view owns
// nothing and lives for one kernel call.

#include "common/logging.h"
#include "functional/float32x4.h"
#include "functional/shape.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace valtren {
namespace functional {

namespace detail {
// The divisibility test of adapt, without the copy.
inline void checkFourLanes(int lastDim) {
  if(lastDim % 4 != 0)
    abortAt("valtren::functional::adapt", __FILE__, __LINE__,
            "Last dim ({}) is not a multiple of 4 while converting to Tensor<float32x4>", lastDim);
}
}  // namespace detail

// A copy of the shape with the last dimension divided by 4; aborts when it is not a multiple of 4.
inline Shape adapt(const Shape& shape) {
  Shape result(shape);
  int& last = result.dim(-1);
  detail::checkFourLanes(last);
  last /= 4;
  return result;
}

template <typename T> struct Tensor {
  static_assert(std::is_same<T, float>::value || std::is_same<T, float32x4>::value,
                "views are float or float32x4");
  static constexpr int lanes = std::is_same<T, float>::value ? 1 : 4;

  float* data;
  ConstantShape<4> shape;

  Tensor() : data(nullptr) {}
  // `floatShape` is the tensor's own shape in floats; the four-lane view divides its last dimension.
  Tensor(float* first, const Shape& floatShape) : data(first), shape(makeShape(floatShape)) {}

  T load(int i) const {
    if constexpr(lanes == 1)
      return data[i];
    else
      return float32x4::load(data + std::int64_t(i) * 4);
  }
  void store(int i, const T& value) const {
    if constexpr(lanes == 1)
      data[i] = value;
    else
      value.store(data + std::int64_t(i) * 4);
  }

private:
  static ConstantShape<4> makeShape(const Shape& floatShape) {
    if constexpr(lanes != 1)
      detail::checkFourLanes(floatShape.size() == 0 ? 1 : floatShape.data()[floatShape.size() - 1]);
    return ConstantShape<4>(floatShape, lanes);
  }
};

// One element index per tensor of a kernel's list, in list order, counted in the view's unit.
template <std::size_t K> struct IndexArray {
  std::int32_t index[K];
  std::int32_t& operator[](int k) { return index[k]; }
  std::int32_t operator[](int k) const { return index[k]; }
};

template <typename T, std::size_t K> using TensorList = std::array<Tensor<T>, K>;

}  // namespace functional
}  // namespace valtren
