#pragma once

// Light recurrent cells whose step needs no product with the previous state: every matrix
// product is taken of the input, once per sequence, and a step only mixes gates element-wise.

#include "rnn/types.h"

namespace valtren {
namespace rnn {

// c' = highway(c, x, f); h' = highway(tanh(c'), input, r).
class SRU : public Cell {
  Expr W_, Wf_, bf_, Wr_, br_;
  float dropout_;
  Expr dropMaskX_;
  bool layerNorm_;
  Expr gamma_, gammaf_, gammar_;

public:
  SRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  // {x, f, r, undropped input}
  std::vector<Expr> applyInput(std::vector<Expr> inputs) override;
  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override;
};

// The reduced form: c' = highway(c, x, f), h' = relu(c').
class SSRU : public Cell {
  Expr W_, Wf_, bf_;
  float dropout_;
  Expr dropMaskX_;
  bool layerNorm_;
  Expr gamma_, gammaf_;

public:
  SSRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  // {x, f}
  std::vector<Expr> applyInput(std::vector<Expr> inputs) override;
  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override;
  bool stepReadsOutput() const override { return false; }
};

}  // namespace rnn
}  // namespace valtren
