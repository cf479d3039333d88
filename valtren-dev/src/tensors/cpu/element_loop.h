#pragma once

// The element loops: one view per tensor (output first), one running index per view, and four
// nested levels over the output's dimensions. Each level steps every view's index by that view's
// broadcast stride, so an input of size 1 along an axis is read again at every output position
// along it; the innermost level evaluates the functor, which stores the output element.

#include "functional/expression.h"
#include "functional/float32x4.h"
#include "functional/tensor.h"
#include "tensors/tensor.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace valtren {
namespace cpu {

namespace detail {
// Evaluation at an index array with the views' data pointers held in locals: stores through the
// output then cannot be taken to move the views, so nothing is reloaded per element.
template <typename T, std::size_t K> struct AtPointers {
  using value_type = T;
  float* const* data;
  const std::int32_t* idx;
  template <int N> T get() const {
    static_assert(N >= 1 && N <= static_cast<int>(K), "placeholder beyond the tensor list");
    if constexpr(std::is_same<T, float>::value)
      return data[N - 1][idx[N - 1]];
    else
      return float32x4::load(data[N - 1] + std::int64_t(idx[N - 1]) * 4);
  }
  template <int N> void set(const T& v) const {
    if constexpr(std::is_same<T, float>::value)
      data[N - 1][idx[N - 1]] = v;
    else
      v.store(data[N - 1] + std::int64_t(idx[N - 1]) * 4);
  }
};

// Functors written by hand may offer only evaluation over the tensor list.
template <class F, class Ctx, class = void> struct EvaluatesOn : std::false_type {};
template <class F, class Ctx>
struct EvaluatesOn<F, Ctx, std::void_t<decltype(std::declval<const F&>().eval(std::declval<const Ctx&>()))>>
    : std::true_type {};
}  // namespace detail

template <int L, class F, class T, std::size_t K>
inline void elementLoopLevel(const F& f, const functional::TensorList<T, K>& tensors, functional::IndexArray<K> idx) {
  const int n = tensors[0].shape.dims[L];
  if constexpr(L < 3) {
    for(int i = 0; i < n; ++i) {
      elementLoopLevel<L + 1>(f, tensors, idx);
      for(std::size_t t = 0; t < K; ++t)
        idx[t] += tensors[t].shape.bstrides[L];
    }
  } else {
    float* data[K];
    std::int32_t step[K];
    for(std::size_t t = 0; t < K; ++t) {
      data[t] = tensors[t].data;
      step[t] = tensors[t].shape.bstrides[3];
    }
    const detail::AtPointers<T, K> at{data, idx.index};
    for(int i = 0; i < n; ++i) {
      if constexpr(detail::EvaluatesOn<F, detail::AtPointers<T, K>>::value)
        f.eval(at);
      else
        f.at(tensors, idx);
      for(std::size_t t = 0; t < K; ++t)
        idx[t] += step[t];
    }
  }
}

namespace detail {
template <class T, class... Tensors> functional::TensorList<T, 1 + sizeof...(Tensors)> views(const Tensor& out,
                                                                                           const Tensors&... ins) {
  return {{functional::Tensor<T>(out->data<float>(), out->shape()),
           functional::Tensor<T>(ins->template data<float>(), ins->shape())...}};
}

template <class T, class F, class... Tensors> void elementLoopOf(const F& f, const Tensor& out, const Tensors&... ins) {
  constexpr std::size_t K = 1 + sizeof...(Tensors);
  const functional::TensorList<T, K> tensors = views<T>(out, ins...);
  functional::IndexArray<K> idx;
  for(std::size_t t = 0; t < K; ++t)
    idx[t] = 0;
  // Nothing broadcast: one run over the elements, every view at the same index, which spares the
  // nested levels and their strides (the same elements, each computed as before).
  if(((ins->shape() == out->shape()) && ...)) {
    const std::int32_t n = static_cast<std::int32_t>(out->shape().elements() / (std::is_same<T, float>::value ? 1 : 4));
    float* data[K];
    for(std::size_t t = 0; t < K; ++t)
      data[t] = tensors[t].data;
    const AtPointers<T, K> at{data, idx.index};
    for(std::int32_t i = 0; i < n; ++i) {
      for(std::size_t t = 0; t < K; ++t)
        idx[t] = i;
      if constexpr(EvaluatesOn<F, AtPointers<T, K>>::value)
        f.eval(at);
      else
        f.at(tensors, idx);
    }
    return;
  }
  elementLoopLevel<0>(f, tensors, idx);
}
}  // namespace detail

// One float per innermost step.
template <class F, class... Tensors> void elementLoop(const F& f, const Tensor& out, const Tensors&... ins) {
  detail::elementLoopOf<float>(f, out, ins...);
}

// Four consecutive floats of the last axis per innermost step; every last dimension must be a
// multiple of 4.
template <class F, class... Tensors> void elementLoopX4(const F& f, const Tensor& out, const Tensors&... ins) {
  detail::elementLoopOf<float32x4>(f, out, ins...);
}

}  // namespace cpu
}  // namespace valtren
