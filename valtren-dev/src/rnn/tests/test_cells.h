#pragma once

// Stand-in stack elements whose results are easy to work out by hand.

#include "rnn/types.h"

#include <memory>
#include <vector>

namespace valtren {
namespace rnntest {

// output' = output + x: a running sum over the steps; the cell member carries the same value.
class SumCell : public rnn::Cell {
public:
  std::vector<rnn::State> seenStates;
  std::vector<std::vector<Expr>> seenInputs;

  explicit SumCell(std::shared_ptr<Options> options = std::make_shared<Options>()) : Cell(std::move(options)) {}

  std::vector<Expr> applyInput(std::vector<Expr> inputs) override {
    seenInputs.push_back(inputs);
    if(inputs.empty())
      return {};
    return {inputs.size() > 1 ? concatenate(inputs, -1) : inputs[0]};
  }
  rnn::State stepState(std::vector<Expr> mapped, rnn::State state, Expr mask = nullptr) override {
    seenStates.push_back(state);
    Expr out = mapped.empty() ? state.output : state.output + mapped[0];
    if(mask)
      out = out * mask;
    return {out, out};
  }
};

// The state's output times two, of a fixed width.
class DoubleInput : public rnn::CellInput {
public:
  int cleared = 0;
  int width;
  explicit DoubleInput(int width_ = 8) : CellInput(std::make_shared<Options>()), width(width_) {}
  void clear() override { ++cleared; }
  Expr apply(rnn::State state) override { return state.output * 2.f; }
  int outputWidth() override { return width; }
};

}  // namespace rnntest
}  // namespace valtren
