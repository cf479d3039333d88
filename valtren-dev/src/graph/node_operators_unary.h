#pragma once

// Operation nodes over one child (the hyperbolic tangent takes one or more, summed): scalar
// arithmetic, clipping and casting, activations, element-wise math, softmax, reductions, views on
// the child's memory, transposition and shifting.

#include "graph/node.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace valtren {

// x + addend.
class ScalarAddNodeOp : public UnaryNodeOp {
private:
  float addend_;

public:
  ScalarAddNodeOp(Expr a, float addend);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "scalar_add"; }
  std::size_t hash() override;
  bool equal(Expr node) override;
  float addend() const { return addend_; }
};

// factor * x.
class ScalarMultNodeOp : public UnaryNodeOp {
private:
  float factor_;

public:
  ScalarMultNodeOp(Expr a, float factor);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "scalar_mult"; }
  std::size_t hash() override;
  bool equal(Expr node) override;
  float factor() const { return factor_; }
};

// sign(x) * bound where |x| >= bound, x elsewhere (and for NaN); the gradient passes where
// |x| < bound only.
class ClipNodeOp : public UnaryNodeOp {
private:
  float bound_;

public:
  ClipNodeOp(Expr a, float bound);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "clip"; }
  std::size_t hash() override;
  bool equal(Expr node) override;
  float bound() const { return bound_; }
};

// The child's elements converted to the node's element type. The backward writes the converted
// gradient into the child's gradient instead of adding it.
class CastNodeOp : public UnaryNodeOp {
public:
  CastNodeOp(Expr a, Type type);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "cast"; }
};

class SigmoidNodeOp : public UnaryNodeOp {
public:
  SigmoidNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "sigmoid"; }
};

// tanh of the sum of one or more children, broadcast.
class TanhNodeOp : public NaryNodeOp {
public:
  TanhNodeOp(const std::vector<Expr>& nodes);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "tanh"; }
  const std::string color() override { return "yellow"; }
};

class ReLUNodeOp : public UnaryNodeOp {
public:
  ReLUNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "ReLU"; }
};

// x where x > 0, alpha * x elsewhere.
class PReLUNodeOp : public UnaryNodeOp {
private:
  float alpha_;

public:
  PReLUNodeOp(Expr a, float alpha);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "PReLU"; }
  std::size_t hash() override;
  bool equal(Expr node) override;
  float alpha() const { return alpha_; }
};

// x * sigmoid(factor * x).
class SwishNodeOp : public UnaryNodeOp {
private:
  float factor_;

public:
  SwishNodeOp(Expr a, float factor = 1.0f);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "swish"; }
  std::size_t hash() override;
  bool equal(Expr node) override;
  float factor() const { return factor_; }
};

class LogNodeOp : public UnaryNodeOp {
public:
  LogNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "log"; }
};

class ExpNodeOp : public UnaryNodeOp {
public:
  ExpNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "exp"; }
};

class SinNodeOp : public UnaryNodeOp {
public:
  SinNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "sin"; }
};

// sqrt(x + epsilon).
class SqrtNodeOp : public UnaryNodeOp {
private:
  float epsilon_;

public:
  SqrtNodeOp(Expr a, float epsilon);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "sqrt"; }
  std::size_t hash() override;
  bool equal(Expr node) override;
  float epsilon() const { return epsilon_; }
};

class SquareNodeOp : public UnaryNodeOp {
public:
  SquareNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "square"; }
};

class NegNodeOp : public UnaryNodeOp {
public:
  NegNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "negate"; }
};

class AbsNodeOp : public UnaryNodeOp {
public:
  AbsNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "abs"; }
};

// Along the last axis.
class SoftmaxNodeOp : public UnaryNodeOp {
public:
  SoftmaxNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "softmax"; }
};

class LogSoftmaxNodeOp : public UnaryNodeOp {
public:
  LogSoftmaxNodeOp(Expr a);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "logsoftmax"; }
};

enum class ReductionOpCode : int {
  sum = 0,
  mean = 1,
  rms = 2,
  meanSqr = 3,
  min = 4,
  max = 5,
  prod = 6,
  logSumExp = 7,
};

// Reduces one axis to size 1.
class ReduceNodeOp : public UnaryNodeOp {
private:
  int axis_;
  ReductionOpCode opCode_;
  int reducedDim_;

public:
  ReduceNodeOp(Expr a, int axis, ReductionOpCode opCode);

  static Shape newShape(Expr a, int& axis);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override;
  const std::string color() override { return "orange"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  int axis() const { return axis_; }
  ReductionOpCode opCode() const { return opCode_; }
  int reducedDim() const { return reducedDim_; }
};

// The child's memory under another shape of the same element count.
class ReshapeNodeOp : public UnaryNodeOp {
private:
  Expr viewedChild_;

public:
  ReshapeNodeOp(Expr a, Shape shape);
  ~ReshapeNodeOp();

  void forward() override {}
  void backward() override {}
  void allocate() override {}
  void free() override {}

  void setOneAdjoint() override;
  void setZeroAdjoint() override;

  Tensor& val() override;
  Tensor& grad() override;

  const std::string type() override { return "reshape"; }
  const std::string color() override { return "grey"; }

  std::size_t hash() override;
  bool equal(Expr node) override;
};

// A contiguous range [begin, end) of one axis of the child, shown in place.
class SliceViewNodeOp : public UnaryNodeOp {
private:
  Expr viewedChild_;
  Slice slice_;
  int axis_;
  std::int64_t byteOffset_;
  std::int64_t byteSize_;

public:
  SliceViewNodeOp(Expr a, int axis, Slice slice);
  ~SliceViewNodeOp();

  // Normalises axis and slice in place.
  static Shape newShape(Expr a, int& axis, Slice& slice);

  void forward() override {}
  void backward() override {}
  void allocate() override {}
  void free() override {}

  void setOneAdjoint() override;
  void setZeroAdjoint() override;

  Tensor& val() override;
  Tensor& grad() override;

  const std::string type() override { return "sliceView"; }
  const std::string color() override { return "grey"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  const Slice& slice() const { return slice_; }
  int axis() const { return axis_; }
  std::int64_t byteOffset() const { return byteOffset_; }
  std::int64_t byteSize() const { return byteSize_; }
};

// The child's value unchanged; on the way back the child's gradient is clipped in place.
class ClipGradientNodeOp : public UnaryNodeOp {
private:
  Expr viewedChild_;
  float clipValue_;

public:
  ClipGradientNodeOp(Expr a, float clipValue);
  ~ClipGradientNodeOp();

  void forward() override {}
  void backward() override;
  void allocate() override {}
  void free() override {}

  void setOneAdjoint() override;
  void setZeroAdjoint() override;

  Tensor& val() override;
  Tensor& grad() override;

  const std::string type() override { return "clipGradient"; }
  const std::string color() override { return "grey"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  float clipValue() const { return clipValue_; }
};

// Result axis i is child axis axes[i]; the value is a permuted copy.
class TransposeNodeOp : public UnaryNodeOp {
private:
  std::vector<int> axes_;
  std::vector<int> axesBw_;

public:
  TransposeNodeOp(Expr a, const std::vector<int>& axes);

  // Negative entries count from the end; anything but a permutation of the axes aborts.
  static Shape newShape(Expr a, const std::vector<int>& axes);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "transpose"; }
  const std::string color() override { return "orange"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  const std::vector<int>& axes() const { return axes_; }
  const std::vector<int>& inverseAxes() const { return axesBw_; }
};

// The flattened child moved by sum(shift[i] * stride(i)) elements, padValue where nothing lands.
class ShiftNodeOp : public UnaryNodeOp {
private:
  Shape shift_;
  float padValue_;

public:
  ShiftNodeOp(Expr a, Shape shift, float padValue);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "shift"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  const Shape& shift() const { return shift_; }
  float padValue() const { return padValue_; }
};

}  // namespace valtren
