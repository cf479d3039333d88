#pragma once

// What every recurrent component shares: the state of one step, a list of them with the beam
// reordering, and the stack elements (cells and cell inputs) a step runs through.

#include "common/options.h"
#include "graph/expression_graph.h"
#include "graph/expression_operators.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace rnn {

// Time-major: [beam, time, batch, depth], time 1 for a single step.
struct State {
  Expr output;
  Expr cell;  // null for cells that keep none

  // A state whose output is its cell is copied once.
  State select(const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor) const {
    Expr selectedCell = select(cell, hypIndices, beamSize, isBatchMajor);
    if(output == cell)
      return {selectedCell, selectedCell};
    return {select(output, hypIndices, beamSize, isBatchMajor), selectedCell};
  }

  // Keeps the rows of the surviving hypotheses; a batch-major state may span any number of steps.
  static Expr select(Expr sel, const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor);
};

class States {
  std::vector<State> states_;

public:
  States() {}
  States(const std::vector<State>& states) : states_(states) {}
  States(std::size_t num, const State& state) : states_(num, state) {}

  std::size_t size() const { return states_.size(); }
  bool empty() const { return states_.empty(); }
  State& operator[](std::size_t i) { return states_[i]; }
  const State& operator[](std::size_t i) const { return states_[i]; }
  State& back() { return states_.back(); }
  const State& back() const { return states_.back(); }
  void push_back(const State& state) { states_.push_back(state); }
  void clear() { states_.clear(); }
  void reverse();

  std::vector<State>::iterator begin() { return states_.begin(); }
  std::vector<State>::iterator end() { return states_.end(); }
  std::vector<State>::const_iterator begin() const { return states_.begin(); }
  std::vector<State>::const_iterator end() const { return states_.end(); }

  States select(const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor) const;
  // The outputs of all steps along the time axis (-3); at least one state.
  Expr outputs() const;
};

class Stackable : public std::enable_shared_from_this<Stackable> {
protected:
  std::shared_ptr<Options> options_;

public:
  explicit Stackable(std::shared_ptr<Options> options) : options_(std::move(options)) {}
  virtual ~Stackable() {}

  template <class T> std::shared_ptr<T> as() { return std::dynamic_pointer_cast<T>(shared_from_this()); }
  template <class T> bool is() { return as<T>() != nullptr; }

  std::shared_ptr<Options> getOptions() { return options_; }
  template <typename T> T opt(const std::string& key) const { return options_->get<T>(key); }
  template <typename T> T opt(const std::string& key, T defaultValue) const {
    return options_->get<T>(key, defaultValue);
  }

  virtual void clear() = 0;
};

// Turns a state into an extra input of the next cell of a stack.
class CellInput : public Stackable {
public:
  explicit CellInput(std::shared_ptr<Options> options) : Stackable(std::move(options)) {}
  virtual Expr apply(State state) = 0;
  virtual int outputWidth() = 0;
};

class RNN;
using LazyInput = std::function<Expr(std::shared_ptr<RNN>)>;

class Cell : public Stackable {
protected:
  std::vector<LazyInput> lazyInputs_;

public:
  explicit Cell(std::shared_ptr<Options> options) : Stackable(std::move(options)) {}

  void clear() override {}
  virtual std::vector<Expr> getLazyInputs(std::shared_ptr<RNN> rnn);
  virtual void setLazyInputs(std::vector<LazyInput> lazy) { lazyInputs_ = std::move(lazy); }

  // Input-side work of a whole sequence, done once.
  virtual std::vector<Expr> applyInput(std::vector<Expr> inputs) = 0;
  // One time step; the mask may be null.
  virtual State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) = 0;

  // Whether a step reads the previous state's output (else only its cell).
  virtual bool stepReadsOutput() const { return true; }

  State apply(std::vector<Expr> inputs, State state, Expr mask = nullptr) {
    return stepState(applyInput(inputs), state, mask);
  }
};

// Cells and inputs chained so that one step runs through all of them; the first is a cell.
class StackedCell : public Cell {
  std::vector<std::shared_ptr<Stackable>> stackables_;
  std::vector<Expr> lastInputs_;

public:
  StackedCell(std::shared_ptr<ExpressionGraph>, std::shared_ptr<Options> options) : Cell(std::move(options)) {}

  void push_back(std::shared_ptr<Stackable> stackable) { stackables_.push_back(std::move(stackable)); }
  std::shared_ptr<Stackable> operator[](int i) { return stackables_[i]; }
  std::size_t size() const { return stackables_.size(); }
  // Inputs met since the last cell, waiting for the next one.
  const std::vector<Expr>& pendingInputs() const { return lastInputs_; }

  void clear() override;
  std::vector<Expr> getLazyInputs(std::shared_ptr<RNN> rnn) override;
  void setLazyInputs(std::vector<LazyInput> lazy) override;
  std::vector<Expr> applyInput(std::vector<Expr> inputs) override;
  State stepState(std::vector<Expr> mappedInputs, State state, Expr mask = nullptr) override;
  // Every cell of the stack but the first reads the output of the one before.
  bool stepReadsOutput() const override;

private:
  std::shared_ptr<Cell> firstCell() const;
};

}  // namespace rnn
}  // namespace valtren
