#pragma once

// The plain recurrent cells: s' = act(x W + s U + b) with a tanh or a rectifier.

#include "rnn/types.h"

namespace valtren {
namespace rnn {

class Tanh : public Cell {
  Expr U_, W_, b_;
  Expr gamma1_, gamma2_;
  bool layerNorm_;
  float dropout_;
  Expr dropMaskX_, dropMaskS_;
  int dimState_;

public:
  Tanh(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  std::vector<Expr> applyInput(std::vector<Expr> inputs) override;
  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override;
};

// U starts as the identity, so an untrained cell passes its state on.
class ReLU : public Cell {
  Expr U_, W_, b_;
  Expr gamma1_, gamma2_;
  bool layerNorm_;
  float dropout_;
  Expr dropMaskX_, dropMaskS_;

public:
  ReLU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  std::vector<Expr> applyInput(std::vector<Expr> inputs) override;
  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override;
};

}  // namespace rnn
}  // namespace valtren
