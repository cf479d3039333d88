#pragma once

// Gated recurrent units. Gate blocks are ordered reset, update, candidate; "_U"/"_W"/"_b" hold
// the first two, "_Ux"/"_Wx"/"_bx" the candidate. The gate arithmetic is one fused node.

#include "rnn/types.h"

namespace valtren {
namespace rnn {

class GRU : public Cell {
protected:
  Expr U_, W_, b_;
  Expr gamma1_, gamma2_;
  bool final_;
  bool layerNorm_;
  float dropout_;
  Expr dropMaskX_, dropMaskS_;
  Expr zeroInput_;

public:
  GRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  std::vector<Expr> applyInput(std::vector<Expr> inputs) override;
  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override;
};

// The GRU of the older toolkit: layer normalisation per block with gains and biases, and the
// biases placed where that toolkit put them.
class GRUPellorin : public Cell {
  Expr U_, W_, b_;  // concatenated, only without layer normalisation (b_ is the step bias always)
  Expr Uz_, Wz_, bz_, Ux_, Wx_, bx_;
  Expr Wlns_, Wlnb_, Wxlns_, Wxlnb_, Ulns_, Ulnb_, Uxlns_, Uxlnb_;
  bool encoder_;
  bool final_;
  bool transition_;
  bool layerNorm_;
  float dropout_;
  Expr dropMaskX_, dropMaskS_;
  Expr zeroInput_;

public:
  GRUPellorin(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  std::vector<Expr> applyInput(std::vector<Expr> inputs) override;
  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override;
};

}  // namespace rnn
}  // namespace valtren
