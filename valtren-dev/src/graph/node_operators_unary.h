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

// Nodes of two common shapes, declared from tables: each keeps a class of its own (for nodeAs
// and the graph's type names), and only its forwardOps and backwardOps are written out.

// Over one child, with nothing of their own: class, type name (softmax and logsoftmax work along
// the last axis).
#define VALTREN_PLAIN_UNARY_NODES(X) \
  X(SigmoidNodeOp, "sigmoid")        \
  X(ReLUNodeOp, "ReLU")              \
  X(LogNodeOp, "log")                \
  X(ExpNodeOp, "exp")                \
  X(SinNodeOp, "sin")                \
  X(SquareNodeOp, "square")          \
  X(NegNodeOp, "negate")             \
  X(AbsNodeOp, "abs")                \
  X(SoftmaxNodeOp, "softmax")        \
  X(LogSoftmaxNodeOp, "logsoftmax")

// Over one child and one float, which takes part in the hash and in equality: class, type name,
// the float's name.
//   scalar_add   x + addend
//   scalar_mult  factor * x
//   clip         sign(x) * bound where |x| >= bound, x elsewhere (and for NaN); the gradient
//                passes where |x| < bound only
//   PReLU        x where x > 0, alpha * x elsewhere
//   swish        x * sigmoid(factor * x)
//   sqrt         sqrt(x + epsilon)
#define VALTREN_FLOAT_UNARY_NODES(X)         \
  X(ScalarAddNodeOp, "scalar_add", addend)   \
  X(ScalarMultNodeOp, "scalar_mult", factor) \
  X(ClipNodeOp, "clip", bound)               \
  X(PReLUNodeOp, "PReLU", alpha)             \
  X(SwishNodeOp, "swish", factor)            \
  X(SqrtNodeOp, "sqrt", epsilon)

#define VALTREN_DECLARE_PLAIN_UNARY_NODE(Name, typeName)   \
  class Name : public UnaryNodeOp {                        \
  public:                                                  \
    explicit Name(Expr a) : UnaryNodeOp(a) {}              \
    NodeOps forwardOps() override;                         \
    NodeOps backwardOps() override;                        \
    const std::string type() override { return typeName; } \
  };
VALTREN_PLAIN_UNARY_NODES(VALTREN_DECLARE_PLAIN_UNARY_NODE)
#undef VALTREN_DECLARE_PLAIN_UNARY_NODE

#define VALTREN_DECLARE_FLOAT_UNARY_NODE(Name, typeName, member)      \
  class Name : public UnaryNodeOp {                                   \
  private:                                                            \
    float member##_;                                                  \
                                                                      \
  public:                                                             \
    Name(Expr a, float member) : UnaryNodeOp(a), member##_(member) {} \
    NodeOps forwardOps() override;                                    \
    NodeOps backwardOps() override;                                   \
    const std::string type() override { return typeName; }            \
    std::size_t hash() override;                                      \
    bool equal(Expr node) override;                                   \
    float member() const { return member##_; }                        \
  };
VALTREN_FLOAT_UNARY_NODES(VALTREN_DECLARE_FLOAT_UNARY_NODE)
#undef VALTREN_DECLARE_FLOAT_UNARY_NODE

// The child's elements converted to the node's element type. The backward writes the converted
// gradient into the child's gradient instead of adding it.
class CastNodeOp : public UnaryNodeOp {
public:
  CastNodeOp(Expr a, Type type);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  const std::string type() override { return "cast"; }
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

  const Expr* reshapedChild() const override { return &viewedChild_; }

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
