#pragma once

// Recurrent layers: one cell driven forwards or backwards over the time axis (-3), and stacks
// of such layers with optional residual connections and cell-supplied extra inputs.

#include "rnn/types.h"

#include <memory>
#include <vector>

namespace valtren {
namespace rnn {

class BaseRNN {
protected:
  std::shared_ptr<ExpressionGraph> graph_;
  std::shared_ptr<Options> options_;

public:
  BaseRNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : graph_(std::move(graph)), options_(std::move(options)) {}
  virtual ~BaseRNN() {}

  // Every form returns the outputs of all steps; the mask may be null.
  virtual Expr transduce(Expr input, States states, Expr mask = nullptr) = 0;
  virtual Expr transduce(Expr input, State state, Expr mask = nullptr) = 0;
  virtual Expr transduce(Expr input, Expr mask = nullptr) = 0;
  virtual States lastStates() = 0;
  virtual void push_back(std::shared_ptr<Cell> cell) = 0;
  virtual std::shared_ptr<Cell> at(int i) = 0;
  virtual std::shared_ptr<Options> getOptions() { return options_; }
};

class SingleLayerRNN : public BaseRNN {
  std::shared_ptr<Cell> cell_;
  int direction_;  // 1 runs backwards; anything else forwards
  States last_;

public:
  SingleLayerRNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  Expr transduce(Expr input, States states, Expr mask = nullptr) override;
  Expr transduce(Expr input, State state, Expr mask = nullptr) override;
  Expr transduce(Expr input, Expr mask = nullptr) override;
  States lastStates() override { return last_; }
  void push_back(std::shared_ptr<Cell> cell) override { cell_ = std::move(cell); }
  std::shared_ptr<Cell> at(int i) override;

private:
  States apply(Expr input, State state, Expr mask);
};

class RNN : public BaseRNN, public std::enable_shared_from_this<RNN> {
  bool skip_;
  bool skipFirst_;
  std::vector<std::shared_ptr<SingleLayerRNN>> layers_;

public:
  RNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options);

  // Zero state for every layer.
  Expr transduce(Expr input, Expr mask = nullptr) override;
  // The same state for every layer.
  Expr transduce(Expr input, State state, Expr mask = nullptr) override;
  // State k for layer k.
  Expr transduce(Expr input, States states, Expr mask = nullptr) override;

  States lastStates() override;
  void push_back(std::shared_ptr<Cell> cell) override;
  std::shared_ptr<Cell> at(int i) override;
  std::size_t numLayers() const { return layers_.size(); }

private:
  template <class StateOf> Expr run(Expr input, Expr mask, StateOf stateOf);
};

}  // namespace rnn
}  // namespace valtren
