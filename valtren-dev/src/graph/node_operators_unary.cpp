/*
 * Supplies the nodes over one child with result shapes, forward and backward kernels, and the hash
 * and equality that tell two nodes apart. Kernel nodes return lambdas that fetch their tensors
 * only when run, and their backward kernels, the cast's aside, add into the child's gradient. View
 * nodes have no kernels for their value: val() and grad() wrap the child's current memory, so what
 * a parent adds to a view's gradient lands directly in the child's. Constructors settle axes and
 * slices first, and kernels, hashes and comparisons then use the settled forms.
 */
#include "graph/node_operators_unary.h"

#include "common/logging.h"
#include "functional/functional.h"
#include "graph/expression_graph.h"
#include "tensors/cpu/aggregate.h"
#include "tensors/cpu/element.h"
#include "tensors/tensor_operators.h"

#include <fmt/ranges.h>

#include <cstdint>

namespace valtren {

using functional::_1;
using functional::_2;
using functional::_3;
using functional::_4;

namespace {

// The base hash with one float member folded in, kept in the node's hash cache.
std::size_t hashWithFloat(NaryNodeOp* node, std::size_t& cache, float member) {
  // Zero means not computed yet; a hash that comes out as zero is simply computed again on the
  // next call.
  if(!cache) {
    // The qualified name calls the base version directly. A plain node->hash() would dispatch back
    // to the override that called this helper and recurse without end.
    std::size_t h = node->NaryNodeOp::hash();
    hashing::hashCombine(h, member);
    cache = h;
  }
  return cache;
}

}  // namespace

// The float of the nodes that have one joins their hash and their equality.
#define VALTREN_DEFINE_FLOAT_UNARY_IDENTITY(Name, typeName, member)               \
  std::size_t Name::hash() { return hashWithFloat(this, hashCache_, member##_); } \
  bool Name::equal(Expr node) {                                                   \
    if(!NaryNodeOp::equal(node))                                                  \
      return false;                                                               \
    auto other = nodeAs<Name>(node);                                              \
    return other && member##_ == other->member##_;                                \
  }
// The floats are compared exactly, so x + 0.1f and x + 0.2f over the same child stay two nodes.
VALTREN_FLOAT_UNARY_NODES(VALTREN_DEFINE_FLOAT_UNARY_IDENTITY)
#undef VALTREN_DEFINE_FLOAT_UNARY_IDENTITY

// ---------------------------------------------------------------------------------------------
// Scalar, clip and cast

NodeOps ScalarAddNodeOp::forwardOps() {
  // Element numbers its placeholders from the output on: _1 is val() and _2 the child's value.
  return {[this]() { cpu::Element(_1 = _2 + addend_, val(), child(0)->val()); }};
}

NodeOps ScalarAddNodeOp::backwardOps() {
  // Add does not number its output: _1 is grad(), the first tensor after the child's gradient. The
  // result is added to what is there, because other parents of the child may already have
  // contributed.
  return {[this]() { cpu::Add(_1, child(0)->grad(), grad()); }};
}

NodeOps ScalarMultNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = factor_ * _2, val(), child(0)->val()); }};
}

NodeOps ScalarMultNodeOp::backwardOps() {
  return {[this]() { cpu::Add(factor_ * _1, child(0)->grad(), grad()); }};
}

NodeOps ClipNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = clip(_2, bound_), val(), child(0)->val()); }};
}

// With bound 1, a child value of 0.5 passes its gradient on, while 1 and -3 pass nothing.
NodeOps ClipNodeOp::backwardOps() {
  // The mask comes from the child's value; |x| = bound lets nothing through.
  return {[this]() { cpu::Add(clipGrad(_1, bound_) * _2, child(0)->grad(), child(0)->val(), grad()); }};
}

CastNodeOp::CastNodeOp(Expr a, Type type) : UnaryNodeOp(a, type) {}

NodeOps CastNodeOp::forwardOps() {
  return {[this]() { CopyCast(val(), child(0)->val()); }};
}

NodeOps CastNodeOp::backwardOps() {
  // Writes the converted gradient: whatever the child's gradient held is replaced.
  return {[this]() { CopyCast(child(0)->grad(), grad()); }};
}

// ---------------------------------------------------------------------------------------------
// Activations

NodeOps SigmoidNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = sigmoid(_2), val(), child(0)->val()); }};
}

NodeOps SigmoidNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1 * _2 * (1.0f - _2), child(0)->grad(), grad(), val()); }};
}

TanhNodeOp::TanhNodeOp(const std::vector<Expr>& nodes) : NaryNodeOp(nodes, Shape::broadcast(nodes)) {}

NodeOps TanhNodeOp::forwardOps() {
  // Up to three children are summed and squashed in one pass over the elements; the default case
  // needs several.
  switch(children_.size()) {
    case 1:
      return {[this]() { cpu::Element(_1 = tanh(_2), val(), child(0)->val()); }};
    case 2:
      return {[this]() { cpu::Element(_1 = tanh(_2 + _3), val(), child(0)->val(), child(1)->val()); }};
    case 3:
      return {[this]() {
        cpu::Element(_1 = tanh(_2 + _3 + _4), val(), child(0)->val(), child(1)->val(), child(2)->val());
      }};
    default:
      return {[this]() {
        // val() holds the running sum until the last pass, so tanh must come after the loop. Five
        // children take one pass for the first three, two adding passes and one for tanh.
        cpu::Element(_1 = _2 + _3 + _4, val(), child(0)->val(), child(1)->val(), child(2)->val());
        for(std::size_t i = 3; i < children_.size(); ++i)
          cpu::Element(_1 = _1 + _2, val(), child(i)->val());
        cpu::Element(_1 = tanh(_1), val());
      }};
  }
}

NodeOps TanhNodeOp::backwardOps() {
  NodeOps ops;
  // The factor 1 - y * y depends on the children only through the node's value, so it is the same
  // expression for each. A child that was broadcast has a smaller gradient, and Add sums over the
  // repeated axes. The index is captured by value because the lambda runs after the loop has
  // ended.
  for(std::size_t i = 0; i < children_.size(); ++i)
    ops.push_back([this, i]() { cpu::Add((1.0f - _2 * _2) * _1, child(i)->grad(), grad(), val()); });
  return ops;
}

NodeOps ReLUNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = relu(_2), val(), child(0)->val()); }};
}

NodeOps ReLUNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1 * reluGrad(_2), child(0)->grad(), grad(), child(0)->val()); }};
}

NodeOps PReLUNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = prelu(_2, alpha_), val(), child(0)->val()); }};
}

// The slope is chosen by the child's value, not the node's: with alpha = -1 a child value of -2
// gives 2, whose sign no longer shows which branch was taken.
NodeOps PReLUNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1 * preluGrad(_2, alpha_), child(0)->grad(), grad(), child(0)->val()); }};
}

NodeOps SwishNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = _2 * sigmoid(factor_ * _2), val(), child(0)->val()); }};
}

NodeOps SwishNodeOp::backwardOps() {
  // sigmoid from the child's value, everything else from the node's.
  return {[this]() {
    // With s = sigmoid(factor * x) and y = x * s, the derivative s + factor * x * s * (1 - s)
    // becomes s * (1 - factor * y) + factor * y. Here _2 is x and _3 is y. At x = 0, s is 0.5 and
    // y is 0, which leaves a slope of 0.5.
    cpu::Add(_1 * (sigmoid(factor_ * _2) * (1.0f - factor_ * _3) + factor_ * _3), child(0)->grad(), grad(),
             child(0)->val(), val());
  }};
}

// ---------------------------------------------------------------------------------------------
// Element-wise math

NodeOps LogNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = log(_2), val(), child(0)->val()); }};
}

NodeOps LogNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1 / _2, child(0)->grad(), grad(), child(0)->val()); }};
}

NodeOps ExpNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = exp(_2), val(), child(0)->val()); }};
}

// Evaluates exp again from the child's value instead of using the node's, so the child's value
// must still be held in the backward pass.
NodeOps ExpNodeOp::backwardOps() {
  return {[this]() { cpu::Add(exp(_2) * _1, child(0)->grad(), grad(), child(0)->val()); }};
}

NodeOps SinNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = sin(_2), val(), child(0)->val()); }};
}

NodeOps SinNodeOp::backwardOps() {
  return {[this]() { cpu::Add(cos(_2) * _1, child(0)->grad(), grad(), child(0)->val()); }};
}

NodeOps SqrtNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = sqrt(_2 + epsilon_), val(), child(0)->val()); }};
}

NodeOps SqrtNodeOp::backwardOps() {
  // The value comes first here: _1 is sqrt(x + epsilon) and _2 the gradient. Epsilon keeps the
  // divisor away from zero at x = 0: with 0.0001 the value is 0.01 and the factor 50.
  return {[this]() { cpu::Add(0.5f * (1.0f / _1) * _2, child(0)->grad(), val(), grad()); }};
}

NodeOps SquareNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = _2 * _2, val(), child(0)->val()); }};
}

NodeOps SquareNodeOp::backwardOps() {
  // As in AbsNodeOp, _1 is the child's value and _2 the gradient. The order does not matter for
  // this product, but it does for sign(_1) * _2.
  return {[this]() { cpu::Add(2.0f * _1 * _2, child(0)->grad(), child(0)->val(), grad()); }};
}

NodeOps NegNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = -_2, val(), child(0)->val()); }};
}

NodeOps NegNodeOp::backwardOps() {
  return {[this]() { cpu::Add(-_1, child(0)->grad(), grad()); }};
}

NodeOps AbsNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = abs(_2), val(), child(0)->val()); }};
}

NodeOps AbsNodeOp::backwardOps() {
  return {[this]() { cpu::Add(sign(_1) * _2, child(0)->grad(), child(0)->val(), grad()); }};
}

// ---------------------------------------------------------------------------------------------
// Softmax

NodeOps SoftmaxNodeOp::forwardOps() {
  return {[this]() { Softmax(val(), child(0)->val()); }};
}

NodeOps SoftmaxNodeOp::backwardOps() {
  // The derivative of softmax can be written in its results alone, so the node's value is passed
  // and the child's is not.
  return {[this]() { cpu::SoftmaxGrad(child(0)->grad(), grad(), val()); }};
}

NodeOps LogSoftmaxNodeOp::forwardOps() {
  return {[this]() { LogSoftmax(val(), child(0)->val()); }};
}

NodeOps LogSoftmaxNodeOp::backwardOps() {
  // The probabilities are exp of the node's value, so the child's value is not needed here either.
  return {[this]() { cpu::LogSoftmaxGrad(child(0)->grad(), grad(), val()); }};
}

// ---------------------------------------------------------------------------------------------
// Reduction

namespace {
// The finite extremes of float32: folds start there, not at the infinities.
constexpr float largestFloat = 3.4028235e38f;
// Starts the max and logSumExp folds. Being finite, it gives 0 when subtracted from itself, where
// an infinity would give NaN.
constexpr float lowestFloat = -3.4028235e38f;
}  // namespace

// The base is initialised first, and newShape rewrites the axis parameter in place, so axis_
// receives the index counted from the front. A {2, 3, 4} child with axis -1 gives shape {2, 3, 1},
// axis_ 2 and reducedDim_ 4.
ReduceNodeOp::ReduceNodeOp(Expr a, int axis, ReductionOpCode opCode)
    : UnaryNodeOp(a, newShape(a, axis)), axis_(axis), opCode_(opCode), reducedDim_(a->shape()[axis]) {
  int nodeElements = shape().elements();
  // A child with an empty axis elsewhere leaves nothing to compare against.
  if(nodeElements != 0) {
    // In that example 24 child elements over 6 results give 4, the size of the reduced axis.
    int quotient = a->shape().elements() / nodeElements;
    ABORT_IF(reducedDim_ != quotient, "Bug in determining reducedDim {} != {}", reducedDim_, quotient);
  }
}

Shape ReduceNodeOp::newShape(Expr a, int& axis) {
  Shape shape = a->shape();
  // Checked as given: an axis below -rank is refused, not wrapped.
  shape.dim(axis) = 1;
  // Written back through the reference; the constructor relies on it when it sets axis_.
  axis = shape.axis(axis);
  return shape;
}

const std::string ReduceNodeOp::type() {
  // There is no default case, so compilers that check switches over enums can point out an
  // operation added without a name here.
  switch(opCode_) {
    case ReductionOpCode::sum:
      return "sum";
    case ReductionOpCode::mean:
      return "mean";
    case ReductionOpCode::rms:
      return "rms";
    case ReductionOpCode::meanSqr:
      return "meanSqr";
    case ReductionOpCode::min:
      return "min";
    case ReductionOpCode::max:
      return "max";
    case ReductionOpCode::prod:
      return "prod";
    case ReductionOpCode::logSumExp:
      return "logSumExp";
  }
  ABORT("Unexpected reduction op-code {}", static_cast<int>(opCode_));
}

NodeOps ReduceNodeOp::forwardOps() {
  switch(opCode_) {
    case ReductionOpCode::sum:
      return {[this]() {
        // Add accumulates, so old contents of the value would end up in the sum. The output has
        // size 1 along the reduced axis, which makes Add sum over it: {1, 2, 3} gives 6.
        val()->set(0.f);
        cpu::Add(_1, val(), child(0)->val());
      }};
    case ReductionOpCode::mean:
      return {[this]() {
        val()->set(0.f);
        // The second argument scales the sum: {1, 2, 3} times 1/3 gives 2.
        cpu::Add(_1, 1.0f / static_cast<float>(reducedDim_), val(), child(0)->val());
      }};
    case ReductionOpCode::rms:
      return {[this]() {
        // The mean square goes into the value first, and the root is then taken in place: {1, 7}
        // gives 50 / 2 = 25, then 5.
        cpu::Reduce(_1 * _1, 1.0f / static_cast<float>(reducedDim_), val(), child(0)->val());
        cpu::Element(_1 = sqrt(_1), val());
      }};
    case ReductionOpCode::meanSqr:
      return {[this]() { cpu::Reduce(_1 * _1, 1.0f / static_cast<float>(reducedDim_), val(), child(0)->val()); }};
    case ReductionOpCode::min:
      // The first expression maps a child element, the next argument is the starting value, and in
      // the fold _1 and _2 are the two numbers being joined, not tensors.
      return {[this]() { cpu::Reduce(_1, largestFloat, min(_1, _2), val(), child(0)->val()); }};
    case ReductionOpCode::max:
      return {[this]() { cpu::Reduce(_1, lowestFloat, max(_1, _2), val(), child(0)->val()); }};
    case ReductionOpCode::prod:
      // A product has to start from 1, since 0 would wipe out every factor.
      return {[this]() { cpu::Reduce(_1, 1.0f, _2 * _1, val(), child(0)->val()); }};
    case ReductionOpCode::logSumExp:
      // The fold computes log(exp(a) + exp(b)) pair by pair, so {0, 0} gives log 2, about 0.693.
      return {[this]() { cpu::Reduce(_1, lowestFloat, logAddExp(_1, _2), val(), child(0)->val()); }};
  }
  ABORT("Unexpected reduction op-code {}", static_cast<int>(opCode_));
}

NodeOps ReduceNodeOp::backwardOps() {
  // Tested when the list is built and ahead of the switch, so a product without a gradient gets an
  // empty list, while one with a gradient reaches the abort at the end.
  if(!grad())
    return {};
  switch(opCode_) {
    case ReductionOpCode::sum:
      // The gradient has size 1 along the reduced axis and is repeated over it, so each summed
      // element receives it whole.
      return {[this]() { cpu::Add(_1, child(0)->grad(), grad()); }};
    case ReductionOpCode::mean:
      return {[this]() { cpu::Add(_1, 1.0f / static_cast<float>(reducedDim_), child(0)->grad(), grad()); }};
    case ReductionOpCode::rms:
      // The derivative is x / (n * y), with _2 the child's value x and _3 the result y. For {1, 7}
      // the result is 5, and the element 7 gets 7 / (2 * 5) = 0.7 of the gradient.
      return {[this]() {
        cpu::Add(_1 * _2 / _3, 1.0f / static_cast<float>(reducedDim_), child(0)->grad(), grad(), child(0)->val(),
                 val());
      }};
    case ReductionOpCode::meanSqr:
      return {[this]() {
        cpu::Add(2.0f * _1 * _2, 1.0f / static_cast<float>(reducedDim_), child(0)->grad(), grad(), child(0)->val());
      }};
    // For {2, 5, 5} the maximum is 5 and the mask is {0, 1, 1}.
    case ReductionOpCode::min:
    case ReductionOpCode::max:
      // Every element equal to the result, ties included, receives the whole gradient.
      return {[this]() { cpu::Add(functional::equal(_1, _2) * _3, child(0)->grad(), child(0)->val(), val(), grad()); }};
    case ReductionOpCode::logSumExp:
      // exp(x - y) is the element's softmax weight along the axis: for {0, 0} with result 0.693
      // each element gets half of the gradient.
      return {[this]() { cpu::Add(_1 * exp(_2 - _3), child(0)->grad(), grad(), child(0)->val(), val()); }};
    case ReductionOpCode::prod:
      break;
  }
  ABORT("Unexpected reduction op-code {}", static_cast<int>(opCode_));
}

std::size_t ReduceNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    // This is the settled axis, so -1 and 2 on a child of rank 3 give the same hash and compare
    // equal.
    hashing::hashCombine(h, static_cast<std::int32_t>(axis_));
    hashing::hashCombine(h, static_cast<std::int32_t>(opCode_));
    hashCache_ = h;
  }
  return hashCache_;
}

bool ReduceNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<ReduceNodeOp>(node);
  return other && axis_ == other->axis_ && opCode_ == other->opCode_;
}

// ---------------------------------------------------------------------------------------------
// Views. Value and gradient follow the child's current tensors on every call, so a view follows
// the child's memory wherever the allocator put it; a child without a value (or gradient) gives a
// view without one. A view already over the child's very piece is kept: a step reads each value
// several times, and a new tensor for every read cost more than the nodes that read it.

namespace {

// Memory blocks are compared by identity, so a child that moved to another block gets a new tensor
// here. The shape is left out of the test because a slot is filled only with its own node's shape.
Tensor& viewOf(Tensor& slot, const Tensor& source, const Shape& shape) {
  if(!source)
    slot = nullptr;
  else if(!slot || slot->memory().get() != source->memory().get() || slot->type() != source->type())
    slot = Tensor(new TensorBase(source->memory(), shape, source->type(), source->getBackend()));
  return slot;
}

}  // namespace

ReshapeNodeOp::ReshapeNodeOp(Expr a, Shape shape) : UnaryNodeOp(a, shape, a->valueType()), viewedChild_(a) {
  // The memory is the child's; this node has none of its own to give back.
  freeAllowed_ = false;
  ABORT_IF(a->shape().elements() != shape.elements(), "Reshape must not change the number of elements (from {} to {})",
           a->shape(), shape);
}

ReshapeNodeOp::~ReshapeNodeOp() {}

// The view's gradient is the child's memory, so the child has to prepare it. For the same reason
// backward() can stay empty: parents have already written into the child's gradient.
void ReshapeNodeOp::setOneAdjoint() { viewedChild_->setOneAdjoint(); }
void ReshapeNodeOp::setZeroAdjoint() { viewedChild_->setZeroAdjoint(); }

Tensor& ReshapeNodeOp::val() { return viewOf(val_, viewedChild_->val(), shape()); }
Tensor& ReshapeNodeOp::grad() { return viewOf(adj_, viewedChild_->grad(), shape()); }

std::size_t ReshapeNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    // Two reshapes of one child may differ in nothing but the shape, such as {2, 3} and {3, 2}
    // over six elements.
    for(int d : shape())
      hashing::hashCombine(h, static_cast<std::int32_t>(d));
    hashCache_ = h;
  }
  return hashCache_;
}

bool ReshapeNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<ReshapeNodeOp>(node);
  return other && shape() == other->shape();
}

SliceViewNodeOp::SliceViewNodeOp(Expr a, int axis, Slice slice)
    : UnaryNodeOp(a, newShape(a, axis, slice), a->valueType()), viewedChild_(a), slice_(slice), axis_(axis) {
  freeAllowed_ = false;
  // newShape has already settled axis and slice in place, so begin is a plain index here. For a
  // float32 child {1, 4, 3} and the range [1, 3) of axis 1, the stride is 3, the offset 4 * 3 * 1
  // = 12 bytes and the size 4 * 3 * 2 = 24 bytes. The sums are done in 64 bits because byte counts
  // of large tensors can exceed an int.
  const std::int64_t width = static_cast<std::int64_t>(elementSize(a->valueType()));
  const std::int64_t stride = a->shape().stride(axis_);
  byteOffset_ = width * stride * slice_.begin;
  byteSize_ = width * stride * shape()[axis_];
}

SliceViewNodeOp::~SliceViewNodeOp() {}

Shape SliceViewNodeOp::newShape(Expr a, int& axis, Slice& slice) {
  Shape shape = a->shape();
  // Checked as given: an axis below -rank is refused, not wrapped.
  const int d = shape.dim(axis);
  axis = shape.axis(axis);
  slice = shape.normalizeSlice(slice, axis);
  // The whole axis is the child's whole memory, so it is accepted whatever the sizes of the axes
  // before it.
  if(slice.begin == 0 && slice.end == d && slice.stride == 1)
    return shape;
  ABORT_IF(slice.stride != 1, "Strides other than 1 are presently not supported by sliceView()");
  // The view must stay inside the child's memory.
  ABORT_IF(slice.begin < 0 || slice.begin > slice.end || slice.end > d,
           "Slice from {} to {} does not lie within axis {} of {}", slice.begin, slice.end, axis, a->shape());
  // A range is one piece of memory only when the axes before it have size 1. In {1, 4} columns 1
  // and 2 lie side by side; in {2, 4} they form two pieces with other columns between them.
  for(int i = 0; i < axis; ++i)
    ABORT_IF(shape[i] != 1, "Non-consecutive slices are presently not supported by sliceView()");
  shape.set(axis, slice.end - slice.begin);
  return shape;
}

void SliceViewNodeOp::setOneAdjoint() { viewedChild_->setOneAdjoint(); }
void SliceViewNodeOp::setZeroAdjoint() { viewedChild_->setZeroAdjoint(); }

namespace {

Tensor& sliceOf(Tensor& slot, const Tensor& source, const Shape& shape, std::int64_t offset, std::int64_t size) {
  if(!source) {
    slot = nullptr;
    return slot;
  }
  // The piece is the view's own record, not the allocator's: the same bytes make the same view.
  std::uint8_t* data = source->memory()->data() + offset;
  if(slot && slot->memory()->data() == data && slot->memory()->size() == static_cast<std::size_t>(size)
     && slot->type() == source->type())
    return slot;
  // The piece is made from an address and a size and holds no reference to the child's block.
  // Callers should fetch the tensor through val() or grad() again after the child's memory has
  // changed, rather than keep an earlier one.
  IntrusivePtr<MemoryBlock> piece(new MemoryBlock(data, static_cast<std::size_t>(size)));
  slot = Tensor(new TensorBase(piece, shape, source->type(), source->getBackend()));
  return slot;
}

}  // namespace

Tensor& SliceViewNodeOp::val() { return sliceOf(val_, viewedChild_->val(), shape(), byteOffset_, byteSize_); }
// The offset was computed with the value's element size, so it fits the gradient only if both have
// elements of the same width.
Tensor& SliceViewNodeOp::grad() { return sliceOf(adj_, viewedChild_->grad(), shape(), byteOffset_, byteSize_); }

std::size_t SliceViewNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    // The normalised bounds are hashed, so two spellings of one range give the same hash.
    hashing::hashCombine(h, static_cast<std::int32_t>(slice_.begin));
    hashing::hashCombine(h, static_cast<std::int32_t>(slice_.end));
    hashing::hashCombine(h, static_cast<std::int32_t>(slice_.stride));
    hashing::hashCombine(h, static_cast<std::int32_t>(axis_));
    hashCache_ = h;
  }
  return hashCache_;
}

bool SliceViewNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<SliceViewNodeOp>(node);
  return other && slice_ == other->slice_ && axis_ == other->axis_;
}

ClipGradientNodeOp::ClipGradientNodeOp(Expr a, float clipValue)
    : UnaryNodeOp(a), viewedChild_(a), clipValue_(clipValue) {
  freeAllowed_ = false;
}

ClipGradientNodeOp::~ClipGradientNodeOp() {}

// grad() shares the child's memory, so this clips the child's gradient itself. With a clip value
// of 1, an entry of 3 becomes 1 and -0.5 stays. Only what has been added by now is clipped; later
// additions from the child's other parents are not.
void ClipGradientNodeOp::backward() { cpu::Element(_1 = clip(_1, clipValue_), grad()); }

void ClipGradientNodeOp::setOneAdjoint() { viewedChild_->setOneAdjoint(); }
void ClipGradientNodeOp::setZeroAdjoint() { viewedChild_->setZeroAdjoint(); }

Tensor& ClipGradientNodeOp::val() { return viewOf(val_, viewedChild_->val(), shape()); }
Tensor& ClipGradientNodeOp::grad() { return viewOf(adj_, viewedChild_->grad(), shape()); }

std::size_t ClipGradientNodeOp::hash() { return hashWithFloat(this, hashCache_, clipValue_); }

bool ClipGradientNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<ClipGradientNodeOp>(node);
  return other && clipValue_ == other->clipValue_;
}

// ---------------------------------------------------------------------------------------------
// Transpose and shift

TransposeNodeOp::TransposeNodeOp(Expr a, const std::vector<int>& axes) : UnaryNodeOp(a, newShape(a, axes)) {
  // newShape has run by now and refused anything but a permutation, so this is the child's rank
  // and the writes to axesBw_ below stay in range.
  const int rank = static_cast<int>(axes.size());
  axes_.reserve(axes.size());
  for(int axis : axes)
    axes_.push_back(axis < 0 ? axis + rank : axis);
  axesBw_.assign(axes_.size(), 0);
  // Builds the inverse: axes {2, 0, 1} give axesBw_ {1, 2, 0}.
  for(std::size_t i = 0; i < axes_.size(); ++i)
    axesBw_[axes_[i]] = static_cast<int>(i);
}

Shape TransposeNodeOp::newShape(Expr a, const std::vector<int>& axes) {
  const Shape& in = a->shape();
  const int rank = static_cast<int>(in.size());
  ABORT_IF(rank != static_cast<int>(axes.size()), "Shape and transpose axes have different number of dimensions");
  // The inverse permutation is written at these positions: anything but a permutation would write
  // outside it or leave axes unset.
  // Attention transposes several times per layer and step: the common ranks mark the axes seen
  // in a word of bits instead of a list of their own.
  std::uint64_t seenBits = 0;
  // Stays empty up to rank 64, where the bits of the word suffice; a shift by 64 or more would be
  // undefined.
  std::vector<bool> seenMore(rank > 64 ? axes.size() : 0, false);
  auto seen = [&](int axis) { return rank > 64 ? bool(seenMore[axis]) : ((seenBits >> axis) & 1u) != 0; };
  Shape shape = in;
  for(int i = 0; i < rank; ++i) {
    int axis = axes[i] < 0 ? axes[i] + rank : axes[i];
    // The range tests must come before seen(), which shifts or indexes by the axis.
    ABORT_IF(axis < 0 || axis >= rank || seen(axis), "Transpose axes {} are not a permutation of the axes of {}",
             fmt::join(axes, ", "), in);
    if(rank > 64)
      seenMore[axis] = true;
    else
      seenBits |= std::uint64_t(1) << axis;
    // Reads from the untouched input shape: {2, 3, 5} with axes {2, 0, 1} becomes {5, 2, 3}.
    shape.set(i, in[axis]);
  }
  return shape;
}

NodeOps TransposeNodeOp::forwardOps() {
  return {[this]() { Transpose(val(), child(0)->val(), axes_); }};
}

NodeOps TransposeNodeOp::backwardOps() {
  // The inverse order brings the gradient back to the child's layout: {5, 2, 3} taken by {1, 2, 0}
  // is {2, 3, 5} again.
  return {[this]() { TransposeGrad(child(0)->grad(), grad(), axesBw_); }};
}

std::size_t TransposeNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    // The axes are hashed with negative entries resolved; the inverse follows from them and adds
    // nothing.
    for(int axis : axes_)
      hashing::hashCombine(h, static_cast<std::int32_t>(axis));
    hashCache_ = h;
  }
  return hashCache_;
}

bool TransposeNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<TransposeNodeOp>(node);
  return other && axes_ == other->axes_;
}

ShiftNodeOp::ShiftNodeOp(Expr a, Shape shift, float padValue)
    : UnaryNodeOp(a), shift_(std::move(shift)), padValue_(padValue) {}

NodeOps ShiftNodeOp::forwardOps() {
  // For a child {2, 3} and shift {1, 0} the move is 1 * 3 + 0 * 1 = 3 elements, so 1 to 6 become
  // three pad values followed by 1, 2, 3.
  return {[this]() { Shift(val(), child(0)->val(), shift_, padValue_); }};
}

NodeOps ShiftNodeOp::backwardOps() {
  // The pad value is not passed, since padded places do not depend on the child.
  return {[this]() { ShiftGrad(child(0)->grad(), grad(), shift_); }};
}

std::size_t ShiftNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    for(int d : shift_)
      hashing::hashCombine(h, static_cast<std::int32_t>(d));
    // The pad value counts too: two equal shifts with different padding have different results.
    hashing::hashCombine(h, padValue_);
    hashCache_ = h;
  }
  return hashCache_;
}

bool ShiftNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<ShiftNodeOp>(node);
  return other && shift_ == other->shift_ && padValue_ == other->padValue_;
}

}  // namespace valtren
