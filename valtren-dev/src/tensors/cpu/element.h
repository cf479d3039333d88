#pragma once

// Element-wise kernels: out = f(out, in1, ..., inK) for every position of the output, the inputs
// broadcast onto it. f is a functor expression whose root assigns to _1 (the output); _2 .. _4
// are the inputs in argument order. The call runs four lanes at a time when the last dimension
// of every tensor is a multiple of 4 and one lane otherwise; the two forms may differ in the last
// bits of exp, log, sin, tanh and sigmoid and at NaN and signed zeros of negate, max and relu.
//
//   using namespace valtren::functional;
//   cpu::Element(_1 = _2 + _3, out, a, b);
//   cpu::Element(_1 = tanh(_1), out);

#include "common/shape.h"
#include "common/types.h"
#include "functional/functional.h"
#include "tensors/cpu/element_loop.h"
#include "tensors/tensor.h"

namespace valtren {
namespace cpu {

namespace detail {
[[noreturn]] void unsupportedElementType(Type type);
// Every axis of `in`, right-aligned, must be 1 or the output's (1 where the output has none).
void checkBroadcastsOnto(const Shape& out, const Shape& in);
// dim(-1) refuses a shape without dimensions.
inline int lastDim(const Shape& s) { return s.size() == 0 ? s.dim(-1) : s.data()[s.size() - 1]; }
inline bool fourLaneDim(const Tensor& t) { return lastDim(t->shape()) % 4 == 0; }
}  // namespace detail

// Every tensor must be float32 (the caller's check); picks the loop and runs it.
template <class F, class... Tensors> void elementFloat32(const F& f, const Tensor& out, const Tensors&... ins) {
  static_assert(sizeof...(Tensors) <= 3, "zero to three inputs");
  // Every tensor is examined, also after one has failed the test.
  bool fourLanes = detail::fourLaneDim(out);
  ((fourLanes = detail::fourLaneDim(ins) && fourLanes), ...);
  (detail::checkBroadcastsOnto(out->shape(), ins->shape()), ...);
  if(out->shape().elements() == 0)
    return;
  if(fourLanes)
    elementLoopX4(f, out, ins...);
  else
    elementLoop(f, out, ins...);
}

// Every tensor must be float32: the loops read raw floats.
template <class F, class... Tensors> void Element(const F& f, Tensor out, Tensors... ins) {
  if(out->type() != Type::float32)
    detail::unsupportedElementType(out->type());
  ((ins->type() == Type::float32 ? void() : detail::unsupportedElementType(ins->type())), ...);
  elementFloat32(f, out, ins...);
}

}  // namespace cpu
}  // namespace valtren
