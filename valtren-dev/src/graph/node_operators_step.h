#pragma once

// The blocks of a transformer layer as one node each, for an inference graph whose products all
// go through the parameters' packed copies: an attention block for one query step, and a filter.
// A decoder step builds some fifty nodes otherwise, and building, running and dropping each costs
// about as much as the small kernels it runs. Each node calls the kernels of the nodes it stands
// for, in their order and over the same values, so its results have their bits.

#include "graph/node.h"

#include <cstdint>
#include <string>
#include <vector>

namespace valtren {

// What the block nodes share: made in inference graphs only, run through runForward, and without
// a gradient. `what` names the node in those messages.
class BlockNodeOp : public NaryNodeOp {
public:
  BlockNodeOp(const ExprList& children, Shape shape, const char* what);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string color() override { return "orange"; }

private:
  const char* what_;
};

// Children {x, Wq, bq, keys, values, Wo, bo, gamma, beta[, mask]}, x {..., 1, width} one query
// per row, keys and values {sentences, heads, positions, depth}, the rows of x beam-major over
// the sentences (or keyRows picks each row's sentence block). The value, of x's shape, is
//   layerNormOfSum(affine(merged, Wo, bo), x), merged = the heads of softmax(scale q k^T + mask) v
// side by side, q = affine(x, Wq, bq) split into heads.
class AttentionStepNodeOp : public BlockNodeOp {
public:
  AttentionStepNodeOp(const ExprList& children,
                      int heads,
                      float scale,
                      float eps,
                      const std::vector<std::uint32_t>* keyRows);

  void runForward() override;

  const std::string type() override { return "attention_step"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

private:
  int heads_;
  float scale_, eps_;
  bool picksRows_ = false;
  std::vector<std::uint32_t> rows_;
  std::vector<std::int64_t> bMatrices_;
};

// Children {history, rows, x, W, b}: the keys or values of one step projected and appended to
// their history, rowsAppend(history, rows, heads of affine(x, W, b)), history {R0, heads, T,
// depth} and x {..., 1, heads x depth} with a row for each of rows.
class AppendProjectedNodeOp : public BlockNodeOp {
public:
  AppendProjectedNodeOp(const ExprList& children, int heads);

  void runForward() override;

  const std::string type() override { return "append_projected"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

private:
  int heads_;
};

// Children {x, W1, b1, W2, b2, gamma, beta}: layerNormOfSum(affine(relu(affine(x, W1, b1)), W2,
// b2), x), the ReLU taken as the first product stores its results.
class FilterStepNodeOp : public BlockNodeOp {
public:
  FilterStepNodeOp(const ExprList& children, float eps);

  void runForward() override;

  const std::string type() override { return "filter_step"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

private:
  float eps_;
};

}  // namespace valtren
