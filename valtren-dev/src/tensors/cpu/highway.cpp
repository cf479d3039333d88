/*
 * Mixes two inputs through a logistic gate element by element, and adds up the matching gradients.
 * The forward pass keeps the gate in the output itself between its two steps. The input gradients
 * are built from expressions, while the gate's gradient reads four operands and goes through a
 * functor run at one or four lanes.
 */
#include "tensors/cpu/highway.h"

#include "functional/functional.h"
#include "tensors/cpu/element.h"
#include "tensors/cpu/element_loop.h"

#include <type_traits>

namespace valtren {
namespace cpu {

namespace {

// outt += ((s * (1 - s)) * (in1 - in2)) * adj with s = sigmoid(t), s computed once. Five tensors
// are one more than the expression placeholders reach, so this one is written out as a functor.
struct GateGradient {
  template <typename T, std::size_t K>
  void at(const functional::TensorList<T, K>& tensors, const functional::IndexArray<K>& idx) const {
    static_assert(K == 5, "outt, t, in1, in2, adj");
    const T t = tensors[1].load(idx[1]);
    T s;
    if constexpr(std::is_same<T, float>::value)
      s = functional::sigmoid(t);
    else
      s = functional::sigmoidFloat32x4(t);
    const T one(1.0f);
    // The logistic function's slope is s * (1 - s): with t = 0, in1 - in2 = 2 and adj = 1 this is
    // 0.25 * 2 * 1 = 0.5.
    const T grad = ((s * (one - s)) * (tensors[2].load(idx[2]) - tensors[3].load(idx[3]))) * tensors[4].load(idx[4]);
    tensors[0].store(idx[0], tensors[0].load(idx[0]) + grad);
  }
};

void gateGradient(Tensor outt, Tensor t, Tensor in1, Tensor in2, Tensor adj) {
  if(outt->type() != Type::float32)
    detail::unsupportedElementType(outt->type());
  for(const Tensor& in : {t, in1, in2, adj})
    detail::checkBroadcastsOnto(outt->shape(), in->shape());
  if(outt->shape().elements() == 0)
    return;
  bool fourLanes = true;
  for(const Tensor& x : {outt, t, in1, in2, adj})
    fourLanes = detail::fourLaneDim(x) && fourLanes;
  // One tensor that fails the lane test sends all five through the scalar loop, as the functor
  // loads every operand at the same width.
  if(fourLanes)
    elementLoopX4(GateGradient(), outt, t, in1, in2, adj);
  else
    elementLoop(GateGradient(), outt, t, in1, in2, adj);
}

}  // namespace

void Highway(Tensor out, Tensor in1, Tensor in2, Tensor t) {
  using namespace functional;
  Element(_1 = sigmoid(_2), out, t);
  // Here _1 on the right is still the gate from the step above, so out must not share storage with
  // in1 or in2. A gate of 0.25 with inputs 4 and 8 gives 1 + 6 = 7.
  Element(_1 = _1 * _2 + (1.0f - _1) * _3, out, in1, in2);
}

void HighwayGrad(Tensor out1, Tensor out2, Tensor outt, Tensor in1, Tensor in2, Tensor t, Tensor adj) {
  using namespace functional;
  // The gate is computed again from t, since the forward pass overwrites it with the result.
  Element(_1 += sigmoid(_2) * _3, out1, t, adj);
  Element(_1 += (1.0f - sigmoid(_2)) * _3, out2, t, adj);
  gateGradient(outt, t, in1, in2, adj);
}

}  // namespace cpu
}  // namespace valtren
