#pragma once

// Whole recurrent steps (and additive-attention scores) as single graph nodes over the fused CPU
// kernels: one value, one pass over the rows, no intermediate gate tensors.

#include "graph/expression_graph.h"
#include "graph/node.h"

#include <string>
#include <utility>
#include <vector>

namespace valtren {
namespace rnn {

// Children: va {E, 1}, mapped context [..., S, B, E], mapped state [beam, 1, B, E].
class AttentionNodeOp : public NaryNodeOp {
public:
  AttentionNodeOp(const std::vector<Expr>& nodes);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;

  const std::string type() override { return "Att-ops"; }
  const std::string color() override { return "yellow"; }

private:
  static Shape newShape(const std::vector<Expr>& nodes);
};

// Children: previous output s, projected input x, projected state u (rows x 3n each: reset,
// update, candidate), bias b (3n), optional row mask.
class GRUFastNodeOp : public NaryNodeOp {
  bool final_;

public:
  GRUFastNodeOp(const std::vector<Expr>& nodes, bool final);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;

  const std::string type() override { return "GRU-ops"; }
  const std::string color() override { return "yellow"; }

  // The flag changes the candidate, so nodes differing only in it must not merge.
  std::size_t hash() override;
  bool equal(Expr node) override;
};

// Children: cell state c, x, u (rows x 4n each: forget, input, candidate, output), b (4n),
// optional row mask.
class LSTMCellNodeOp : public NaryNodeOp {
public:
  LSTMCellNodeOp(const std::vector<Expr>& nodes);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;

  const std::string type() override { return "LSTM-cell-ops"; }
  const std::string color() override { return "yellow"; }
};

// Children: new cell state c', x, u, b; no mask.
class LSTMOutputNodeOp : public NaryNodeOp {
public:
  LSTMOutputNodeOp(const std::vector<Expr>& nodes);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;

  const std::string type() override { return "LSTM-output-ops"; }
  const std::string color() override { return "yellow"; }
};

// Children: cell state c, projected input x, forget-gate input f (all of one shape), optional
// row mask. The value stacks the new cell state and the step's output along the first axis:
// {2 d0, ...} for c's {d0, ...}, each half one block.
class SSRUNodeOp : public NaryNodeOp {
public:
  SSRUNodeOp(const std::vector<Expr>& nodes);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;
  void runBackwardOps(const NodeOps& ops) override;

  const std::string type() override { return "SSRU-ops"; }
  const std::string color() override { return "yellow"; }

private:
  static Shape newShape(const std::vector<Expr>& nodes);
};

// Scores reshaped to {beam, 1, srcWords, batch}.
Expr fusedAttention(Expr va, Expr context, Expr state);
Expr fusedGRU(const std::vector<Expr>& nodes, bool final = false);
Expr fusedLSTMCell(const std::vector<Expr>& nodes);
Expr fusedLSTMOutput(const std::vector<Expr>& nodes);
// Whether fusedSSRU takes these operands: c, x and f of one shape, a mask of one value per row.
bool fusesSSRU(Expr c, Expr x, Expr f, Expr mask);
// {new cell state, output} of one step, views of one SSRUNodeOp.
std::pair<Expr, Expr> fusedSSRU(Expr c, Expr x, Expr f, Expr mask = nullptr);

}  // namespace rnn
}  // namespace valtren
