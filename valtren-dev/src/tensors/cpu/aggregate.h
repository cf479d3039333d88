#pragma once

// Aggregation: folds a functor of one to three inputs over every position of the full shape (the
// broadcast of the output and the inputs) that maps onto an output element, and merges the result
// into what the output holds:
//   out[o] = agg(out[o], scale * fold over the positions p of o of f(in1[p], ..., inK[p]))
// Placeholders name the inputs (_1 is the first input); the output cannot be named. Gradients
// add through Add, reductions through Reduce. Aggregation always runs one float at a time.
//
//   cpu::Add(_1 * _2, childGrad, adj, otherValue);               // childGrad += sum of adj * b
//   cpu::Reduce(_1, 3.4028235e38f, min(_1, _2), out, x);         // out = min over reduced axes

#include "common/shape.h"
#include "common/types.h"
#include "functional/functional.h"
#include "tensors/cpu/aggregate_kernels.h"
#include "tensors/tensor.h"

#include <array>
#include <type_traits>

namespace valtren {
namespace cpu {

namespace detail {
// Refuses a tensor whose shape has no dimensions, with the shape's own message.
inline void lastDimOf(const Tensor& t) { (void)t->shape().dim(-1); }
// The folds read raw floats: another element type would be read as garbage.
inline void floatsOnly(const Tensor& t) { matchOrAbort<float>(t->type()); }
}  // namespace detail

template <class F, class Agg, class... Tensors>
void aggregateFloat32(const F& f, float init, const Agg& agg, float scale, Tensor out, Tensors... ins) {
  static_assert(sizeof...(Tensors) >= 1 && sizeof...(Tensors) <= 3, "one to three inputs");
  constexpr std::size_t K = sizeof...(Tensors);
  detail::floatsOnly(out);
  (detail::floatsOnly(ins), ...);
  detail::lastDimOf(out);
  (detail::lastDimOf(ins), ...);
  const std::array<Tensor, K + 1> all = {{out, ins...}};
  const Shape full = Shape::broadcast(all);

  const FloatView outView(out->data<float>(), out->shape());
  const FloatViews<K> inViews = {{FloatView(ins->template data<float>(), ins->shape())...}};
  const functional::ConstantShape<4> fullShape(full);

  // A tensor without elements contributes nothing (a 0 meeting a 1 broadcasts to 1, which would
  // otherwise read an element that does not exist).
  for(const Tensor& t : all)
    if(t->shape().elements() == 0)
      return;

  const Shape& outShape = out->shape();
  if(full.back() != 1 && outShape.back() == 1) {
    aggregateReduceLastAxis(f, init, agg, fullShape, outView, inViews, scale);
  } else if(outShape != full) {
    aggregateGeneric(f, init, agg, fullShape, outView, inViews, scale);
  } else {
    bool broadcast = false;
    for(const FloatView& v : inViews)
      for(int k = 0; k < 4; ++k)
        broadcast = broadcast || v.shape.dims[k] != outView.shape.dims[k];
    aggregateDirect(f, agg, outView, inViews, scale, broadcast);
  }
}

namespace detail {
template <class T> constexpr bool isScaleValue = std::is_arithmetic<std::decay_t<T>>::value;
}  // namespace detail

// out += scale * (sum of f over the positions of each output element).
template <class F, class... Tensors, std::enable_if_t<functional::isExpression<F>, int> = 0>
void Add(const F& f, Tensor out, Tensors... ins) {
  aggregateFloat32(f, 0.0f, functional::plus(functional::_1, functional::_2), 1.0f, out, ins...);
}
template <class F, class S, class... Tensors, std::enable_if_t<functional::isExpression<F> && detail::isScaleValue<S>, int> = 0>
void Add(const F& f, S scale, Tensor out, Tensors... ins) {
  aggregateFloat32(f, 0.0f, functional::plus(functional::_1, functional::_2), static_cast<float>(scale), out, ins...);
}

// As Add into an output first set to 0.
template <class F, class... Tensors, std::enable_if_t<functional::isExpression<F>, int> = 0>
void Reduce(const F& f, Tensor out, Tensors... ins) {
  out->set(0.0f);
  Add(f, out, ins...);
}
template <class F, class S, class... Tensors, std::enable_if_t<functional::isExpression<F> && detail::isScaleValue<S>, int> = 0>
void Reduce(const F& f, S scale, Tensor out, Tensors... ins) {
  out->set(0.0f);
  Add(f, scale, out, ins...);
}
// With an aggregator: the output is first set to init, the aggregator's identity.
template <class F, class Agg, std::enable_if_t<functional::isExpression<F> && functional::isExpression<Agg>, int> = 0>
void Reduce(const F& f, float init, const Agg& agg, Tensor out, Tensor in) {
  out->set(init);
  aggregateFloat32(f, init, agg, 1.0f, out, in);
}

// As Reduce with an aggregator, keeping the output's contents.
template <class F, class Agg, std::enable_if_t<functional::isExpression<F> && functional::isExpression<Agg>, int> = 0>
void Aggregate(const F& f, float init, const Agg& agg, Tensor out, Tensor in) {
  aggregateFloat32(f, init, agg, 1.0f, out, in);
}

}  // namespace cpu
}  // namespace valtren
