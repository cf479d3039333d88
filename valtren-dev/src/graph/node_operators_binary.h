#pragma once

// Operation nodes over two or more children: matrix products, sparse and scalar products, index
// selections, element-wise binary operations, cross-entropy, concatenation, layer normalisation
// and the highway gate. All but concatenation compute through closure lists.

#include "graph/node.h"
#include "tensors/cpu/step_score_runs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace valtren {

// factor * op(A) * op(B); every leading axis of A folds into rows, B is a matrix.
class DotNodeOp : public NaryNodeOp {
private:
  bool transA_;
  bool transB_;
  float factor_;

public:
  DotNodeOp(Expr a, Expr b, bool transA, bool transB, float factor);

  static Shape newShape(Expr a, Expr b, bool transA, bool transB);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "dot"; }
  const std::string color() override { return "orange"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  bool transA() const { return transA_; }
  bool transB() const { return transB_; }
  float factor() const { return factor_; }
};

// factor * op(A) * op(B) + bias, children {A, B, bias, ones column}; the bias is one row added
// to every row of the value and is not scaled.
class AffineNodeOp : public NaryNodeOp {
private:
  bool transA_;
  bool transB_;
  float factor_;
  bool relu_;

public:
  // With relu (inference only, columns in fours), the results go through the element-wise ReLU:
  // the bits of a ReLU node after the product, in the product's own pass where it has one.
  AffineNodeOp(const ExprList& nodes, bool transA, bool transB, float factor, bool relu = false);

  static Shape newShape(Expr a, Expr b, bool transA, bool transB);

  void runForward() override;
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "affine"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  bool transA() const { return transA_; }
  bool transB() const { return transB_; }
  float factor() const { return factor_; }
};

// The product of every pair of matrices of two stacks (axes -2 and -1 are the matrices).
class DotBatchedNodeOp : public NaryNodeOp {
private:
  bool transA_;
  bool transB_;
  float factor_;
  // With rows: B (four axes) stands for its entries at those rows of axis -4, in that order; the
  // matrices they are, as cpu::ProdBatched takes them. Inference only.
  bool picksRows_ = false;
  bool softmax_ = false;
  std::vector<std::uint32_t> rows_;
  std::vector<std::int64_t> bMatrices_;

  void pickRows(const std::vector<std::uint32_t>& rows);

public:
  DotBatchedNodeOp(Expr a, Expr b, bool transA, bool transB, float factor);
  DotBatchedNodeOp(Expr a, Expr b, const std::vector<std::uint32_t>& rows, bool transA, bool transB, float factor);
  // Attention weights, inference only: softmax(factor * q k^T + mask) over the last axis, the mask
  // (may be null) broadcast onto the scores, rows (may be null) as above. The bits of the product,
  // the plus and the softmax as nodes of their own, computed in this node's value.
  struct SoftmaxOfScores {};
  DotBatchedNodeOp(Expr q,
                   Expr k,
                   Expr mask,
                   const std::vector<std::uint32_t>* rows,
                   float factor,
                   SoftmaxOfScores);

  static Shape newShape(Expr a, Expr b, bool transA, bool transB, const std::vector<std::uint32_t>* rows = nullptr);

  void runForward() override;
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "bdot"; }
  const std::string color() override { return "orange"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  bool transA() const { return transA_; }
  bool transB() const { return transB_; }
  float factor() const { return factor_; }
};

// op(S) * D or D * op(S) for S given in compressed-sparse-row form: children {values, indices,
// offsets, D}.
class CSRDotNodeOp : public NaryNodeOp {
private:
  bool transS_;
  bool swapOperands_;

public:
  CSRDotNodeOp(
      const Shape& S_shape, Expr S_values, Expr S_indices, Expr S_offsets, Expr D, bool transS, bool swapOperands);

  static Shape newShape(
      const Shape& S_shape, Expr S_values, Expr S_indices, Expr S_offsets, Expr D, bool transS, bool swapOperands);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "csr_dot"; }
  const std::string color() override { return "orange"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  bool transS() const { return transS_; }
  bool swapOperands() const { return swapOperands_; }
};

// Sum over `axis` of a * b (broadcast); the axis stays with size 1.
class ScalarProductNodeOp : public NaryNodeOp {
private:
  int axis_;

public:
  ScalarProductNodeOp(Expr a, Expr b, int axis);

  static Shape newShape(Expr a, Expr b, int& axis);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "scalar-product"; }
  const std::string color() override { return "orange"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  int axis() const { return axis_; }
};

// Whole rows of a matrix, picked by a uint32 index list.
class RowsNodeOp : public NaryNodeOp {
public:
  RowsNodeOp(Expr a, Expr indices);

  static Shape newShape(Expr a, Expr indices);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "rows"; }
  const std::string color() override { return "orange"; }
};

// Rows of a matrix put at rows of a matrix of zeros, by an ascending uint32 index list.
class PasteRowsNodeOp : public NaryNodeOp {
public:
  PasteRowsNodeOp(Expr a, Expr indices, int rows);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "paste_rows"; }
  const std::string color() override { return "orange"; }
};

// Columns of a matrix, in every row, picked by a uint32 index list.
class ColsNodeOp : public NaryNodeOp {
public:
  ColsNodeOp(Expr a, Expr indices);

  static Shape newShape(Expr a, Expr indices);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "cols"; }
  const std::string color() override { return "orange"; }
};

// One element along `axis` per position of an index tensor of the input's rank, broadcast over the
// other axes.
class GatherNodeOp : public NaryNodeOp {
private:
  int axis_;

public:
  GatherNodeOp(Expr a, int axis, Expr indices);

  static Shape newShape(Expr a, int& axis, Expr indices);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "gather"; }
  const std::string color() override { return "orange"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  int axis() const { return axis_; }
};

// Children {history, rows, step}: the history's rows picked by the uint32 list, with the step
// appended along axis 2 of the four axes; see cpu::RowsAppend.
class RowsAppendNodeOp : public NaryNodeOp {
public:
  RowsAppendNodeOp(Expr history, Expr rows, Expr step);

  static Shape newShape(Expr history, Expr rows, Expr step);

  void forward() override;
  void backward() override;

  const std::string type() override { return "rows_append"; }
  const std::string color() override { return "orange"; }
};

// Children {pathScores, logits}: a search step's scores laid out per sentence; see
// cpu::LogSoftmaxPathScores. Children {pathScores, logits, rows}: logits of those rows of
// {hyps, sentences} only (cpu::LogSoftmaxPathScoresOfRows). Searches run it; it has no gradient.
class LogSoftmaxPathScoresNodeOp : public NaryNodeOp {
public:
  LogSoftmaxPathScoresNodeOp(Expr pathScores, Expr logits);
  LogSoftmaxPathScoresNodeOp(Expr pathScores, Expr logits, Expr rows, int hyps, int sentences);

  static Shape newShape(Expr pathScores, Expr logits);

  void forward() override;
  void backward() override;

  const std::string type() override { return "log_softmax_path_scores"; }
  const std::string color() override { return "yellow"; }

  // After forward: the largest score of each run of cpu::kScoreBoundRun words of each row
  // (cpu::LogSoftmaxPathScores).
  const float* bounds() const { return bounds_.data(); }

  // Asks forward to leave the scores unwritten where the processor allows it: then unwritten()
  // writes each run of them, into this node's value, for a reader that reads runs by their
  // bounds (the beam search's selection), and the logits stay until this node goes.
  void leaveUnwritten() { leaveUnwritten_ = true; }
  const cpu::StepScoreRuns* unwritten() const { return unwritten_ ? &runs_ : nullptr; }

  // After forward: sets a column of every row to `score`, and raises its runs' bounds to it.
  void setColumn(std::size_t column, float score);

private:
  std::vector<float> bounds_;
  bool leaveUnwritten_ = false, unwritten_ = false;
  cpu::StepScoreRuns runs_;
  Expr logits_;
};

// Two children combined element by element, the shape being their broadcast.
class ElementBinaryNodeOp : public NaryNodeOp {
public:
  ElementBinaryNodeOp(Expr a, Expr b);

  const std::string color() override { return "yellow"; }
};

// Element-wise over two children, with nothing of their own: class, type name. logaddexp is
// log(exp(a) + exp(b)) without overflow; at a tie max and min send the gradient to b only, and
// where either value is NaN to neither child.
#define VALTREN_ELEMENT_BINARY_NODES(X) \
  X(PlusNodeOp, "+")                    \
  X(MinusNodeOp, "-")                   \
  X(MultNodeOp, "*")                    \
  X(DivNodeOp, "/")                     \
  X(LogAddExpNodeOp, "logaddexp")       \
  X(MaximumNodeOp, "max")               \
  X(MinimumNodeOp, "min")

#define VALTREN_DECLARE_ELEMENT_BINARY_NODE(Name, typeName) \
  class Name : public ElementBinaryNodeOp {                 \
  public:                                                   \
    Name(Expr a, Expr b) : ElementBinaryNodeOp(a, b) {}     \
    NodeOps forwardOps() override;                          \
    NodeOps backwardOps() override;                         \
    const std::string type() override { return typeName; }  \
  };
VALTREN_ELEMENT_BINARY_NODES(VALTREN_DECLARE_ELEMENT_BINARY_NODE)
#undef VALTREN_DECLARE_ELEMENT_BINARY_NODE

// 1 where sign(a - b) (0 for NaN) equals `comparison` (-1, 0, 1), inverted by `negate`; 0 elsewhere.
// Never differentiated.
class CmpNodeOp : public ElementBinaryNodeOp {
private:
  int comparison_;
  bool negate_;

public:
  CmpNodeOp(Expr a, Expr b, int comparison, bool negate);
  NodeOps forwardOps() override;
  NodeOps backwardOps() override { return {}; }
  const std::string type() override;

  std::size_t hash() override;
  bool equal(Expr node) override;

  int comparison() const { return comparison_; }
  bool negate() const { return negate_; }
};

// Label-smoothed cross-entropy of logit rows against uint32 labels, one per row.
class CrossEntropyNodeOp : public NaryNodeOp {
private:
  float labelSmoothing_;

public:
  CrossEntropyNodeOp(Expr logits, Expr labels, float labelSmoothing, Type outputType = Type::float32);

  static Shape newShape(Expr logits);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "x-ent"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  float labelSmoothing() const { return labelSmoothing_; }
};

class ConcatenateNodeOp : public NaryNodeOp {
private:
  int axis_;

public:
  ConcatenateNodeOp(const std::vector<Expr>& nodes, int axis);

  static Shape newShape(const std::vector<Expr>& nodes, int& axis);

  void forward() override;
  void backward() override;

  const std::string type() override { return "concat"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  int axis() const { return axis_; }
};

// Children {x, gamma} or {x, gamma, beta}; rows of the last axis are normalised.
class LayerNormalizationOp : public NaryNodeOp {
private:
  float eps_;

public:
  LayerNormalizationOp(const std::vector<Expr>& nodes, float eps = 1e-9f);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "layer_normalization"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  float epsilon() const { return eps_; }
};

// Children {x, residual, gamma, beta (optional)}: layer normalisation of x + residual in one node,
// for inference graphs (it has no gradient); see cpu::LayerNormalizationOfSum.
class LayerNormalizationOfSumOp : public NaryNodeOp {
private:
  float eps_;

public:
  LayerNormalizationOfSumOp(const ExprList& nodes, float eps);

  void runForward() override;
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "layer_normalization_of_sum"; }

  std::size_t hash() override;
  bool equal(Expr node) override;
};

// sigmoid(t) * a + (1 - sigmoid(t)) * b, children {a, b, t}.
class HighwayNodeOp : public NaryNodeOp {
public:
  HighwayNodeOp(const std::vector<Expr>& nodes);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "highway"; }
};

}  // namespace valtren
