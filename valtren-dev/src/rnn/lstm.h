/*
 * Declares an LSTM cell and a template that makes a recurrent cell multiplicative. The wrapper's
 * applyInput appends one extra tensor to the wrapped cell's mapped inputs, and its stepState
 * removes it again, so the two must be changed together.
 */
#pragma once

// The LSTM cell (gate blocks forget, input, candidate, output; two fused nodes per step) and the
// multiplicative wrapper that feeds a cell (x Wm + bwm) * (s Um + bm) in place of its state.

#include "common/logging.h"
#include "graph/node_initializers.h"
#include "rnn/gru.h"
#include "rnn/types.h"

namespace valtren {
namespace rnn {

class FastLSTM : public Cell {
protected:
  Expr U_, W_, b_;
  Expr gamma1_, gamma2_;
  bool layerNorm_;
  float dropout_;
  Expr dropMaskX_, dropMaskS_;
  Expr zeroInput_;

public:
  FastLSTM(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  std::vector<Expr> applyInput(std::vector<Expr> inputs) override;
  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override;
};

// CellType has to let subclasses reach layerNorm_, which is why GRU keeps its members protected.
// Members of the dependent base need this-> to be found.
template <class CellType> class Multiplicative : public CellType {
protected:
  Expr Um_, Wm_, bm_, bwm_;
  Expr gamma1m_, gamma2m_;

public:
  // The graph is copied into the base, not moved, because the body still creates parameters with
  // it.
  Multiplicative(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : CellType(graph, options) {
    const int dimInput = this->template opt<int>("dimInput");
    const int dimState = this->template opt<int>("dimState");
    const std::string prefix = this->template opt<std::string>("prefix");
    Um_ = graph->param(prefix + "_Um", {dimState, dimState}, inits::glorotUniform());
    Wm_ = graph->param(prefix + "_Wm", {dimInput, dimState}, inits::glorotUniform());
    bm_ = graph->param(prefix + "_bm", {1, dimState}, inits::fromValue(0.f));
    bwm_ = graph->param(prefix + "_bwm", {1, dimState}, inits::fromValue(0.f));
    if(this->layerNorm_) {
      gamma1m_ = graph->param(prefix + "_gamma1m", {1, dimState}, inits::fromValue(1.f));
      gamma2m_ = graph->param(prefix + "_gamma2m", {1, dimState}, inits::fromValue(1.f));
    }
  }

  std::vector<Expr> applyInput(std::vector<Expr> inputs) override {
    ABORT_IF(inputs.empty(), "Multiplicative LSTM expects input");
    Expr x = inputs.size() > 1 ? concatenate(inputs, -1) : inputs[0];
    std::vector<Expr> mapped = CellType::applyInput({x});
    // This projection reads x without the dropout mask, which only the wrapped cell holds and
    // applies to its own.
    Expr m = affine(x, Wm_, bwm_);
    if(this->layerNorm_)
      m = layerNorm(m, gamma1m_, nullptr, 1e-9f);
    mapped.push_back(m);
    return mapped;
  }

  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override {
    ABORT_IF(mappedInputs.empty(), "Multiplicative LSTM expects input");
    // The extra tensor is last, so popping it leaves just what the wrapped cell mapped, for
    // example {xW, m} becomes {xW}.
    Expr m = mappedInputs.back();
    mappedInputs.pop_back();
    Expr n = affine(state.output, Um_, bm_);
    if(this->layerNorm_)
      n = layerNorm(n, gamma2m_, nullptr, 1e-9f);
    // The product replaces the previous output everywhere in the wrapped step. For a GRU that
    // includes the interpolation, not just the state projection.
    return CellType::stepState(mappedInputs, {m * n, state.cell}, mask);
  }
};

using MGRU = Multiplicative<GRU>;
using MLSTM = Multiplicative<FastLSTM>;

}  // namespace rnn
}  // namespace valtren
