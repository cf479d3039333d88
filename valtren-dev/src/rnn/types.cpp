/*
 * Reorders recurrent states to follow the hypotheses a beam search keeps, gathers the outputs of
 * several layers, and runs one step through a stack of cells and cell inputs. Selection treats a
 * state as a table of rows, picks rows by flat index and shapes the result as beam by batch; a
 * list of states applies the same selection to each member. In a stack, the first element must be
 * a Cell, since it receives the outside inputs and any lazy ones. The state then passes from cell
 * to cell within the step, while results of the cell inputs are collected in lastInputs_ until the
 * next cell takes them.
 */
#include "rnn/types.h"

#include "common/logging.h"

#include <algorithm>

namespace valtren {
namespace rnn {

namespace {

// Whether the selection keeps every row in place.
bool isIdentity(const std::vector<IndexType>& indices, int rows) {
  // The length matters too: {0, 1} on 3 rows keeps the order but drops a row, so it still needs a
  // real selection.
  if(static_cast<int>(indices.size()) != rows)
    return false;
  for(std::size_t i = 0; i < indices.size(); ++i)
    if(indices[i] != i)
      return false;
  return true;
}

}  // namespace

Expr State::select(Expr sel, const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor) {
  if(!sel)
    return sel;
  // The beam size is tested first because the remainder and the division below would fail on zero.
  ABORT_IF(beamSize <= 0 || hypIndices.size() % static_cast<std::size_t>(beamSize) != 0,
           "{} hypothesis indices do not fill a beam of {}", hypIndices.size(), beamSize);
  sel = atleast_4d(sel);
  const int dimBatch = static_cast<int>(hypIndices.size()) / beamSize;
  const int dimDepth = sel->shape()[-1];
  const int dimTime = isBatchMajor ? sel->shape()[-2] : sel->shape()[-3];
  // Only a batch-major row holds its steps side by side. In a time-major state with several steps,
  // the values of one hypothesis are scattered, so picking rows would mix steps up.
  ABORT_IF(dimTime != 1 && !isBatchMajor, "unexpected time extent for RNN state");

  // Batch-major rows of beam x batch hold all their positions.
  const int numCols = isBatchMajor ? dimDepth * dimTime : dimDepth;
  // The row count comes from the state and may differ from the number of indices, so a beam can
  // grow or shrink. A {6, 8} state has 6 rows of 8; indices {5, 0, 2, 2} with beam 2 turn it into
  // {2, 1, 2, 8}.
  const int rows = static_cast<int>(sel->shape().elements() / numCols);
  // Every index must name a row of the state; a stale index would read another batch's memory.
  for(IndexType h : hypIndices)
    ABORT_IF(h >= static_cast<IndexType>(rows), "Hypothesis index {} out of range for an RNN state of {} rows", h,
             rows);
  Shape target = isBatchMajor ? Shape({beamSize, dimBatch, dimTime, dimDepth})
                              : Shape({beamSize, dimTime, dimBatch, dimDepth});
  // When no row moves, a new shape is enough and the selection is spared.
  if(isIdentity(hypIndices, rows))
    return reshape(sel, target);
  return reshape(index_select(reshape(sel, {rows, numCols}), 0, hypIndices), target);
}

void States::reverse() { std::reverse(states_.begin(), states_.end()); }

States States::select(const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor) const {
  States selected;
  for(const auto& s : states_)
    selected.push_back(s.select(hypIndices, beamSize, isBatchMajor));
  return selected;
}

Expr States::outputs() const {
  ABORT_IF(states_.empty(), "No RNN states to take outputs from");
  // One state needs no joining, only the added leading axis.
  if(states_.size() == 1)
    return atleast_3d(states_[0].output);
  std::vector<Expr> outputs;
  outputs.reserve(states_.size());
  for(const auto& s : states_)
    outputs.push_back(atleast_3d(s.output));
  // Each output has at least three axes by now, so joining on the third from the end stacks the
  // layers: three outputs of {2, 8} become {3, 2, 8}.
  return concatenate(outputs, -3);
}

std::vector<Expr> Cell::getLazyInputs(std::shared_ptr<RNN> rnn) {
  std::vector<Expr> inputs;
  for(auto& lazy : lazyInputs_)
    inputs.push_back(lazy(rnn));
  return inputs;
}

std::shared_ptr<Cell> StackedCell::firstCell() const {
  return stackables_.empty() ? nullptr : stackables_[0]->as<Cell>();
}

bool StackedCell::stepReadsOutput() const {
  auto first = firstCell();
  // The answer is false only for a stack of exactly one Cell that does not read the output itself.
  // With further elements it stays true, as those are handed the whole state and may read its
  // output.
  return stackables_.size() != 1 || !first || first->stepReadsOutput();
}

void StackedCell::clear() {
  for(auto& s : stackables_)
    s->clear();
}

std::vector<Expr> StackedCell::getLazyInputs(std::shared_ptr<RNN> rnn) {
  auto cell = firstCell();
  ABORT_IF(!cell, "First stackable should be of type Cell");
  return cell->getLazyInputs(rnn);
}

void StackedCell::setLazyInputs(std::vector<LazyInput> lazy) {
  auto cell = firstCell();
  ABORT_IF(!cell, "First stackable should be of type Cell");
  cell->setLazyInputs(std::move(lazy));
}

std::vector<Expr> StackedCell::applyInput(std::vector<Expr> inputs) {
  auto cell = firstCell();
  ABORT_IF(!cell, "First stackable should be of type Cell");
  return cell->applyInput(inputs);
}

State StackedCell::stepState(std::vector<Expr> mappedInputs, State state, Expr mask) {
  auto first = firstCell();
  ABORT_IF(!first, "First stackable should be of type Cell");
  State hidden = first->stepState(mappedInputs, state, mask);
  for(std::size_t i = 1; i < stackables_.size(); ++i) {
    if(auto cell = stackables_[i]->as<Cell>()) {
      // The mask is applied again in each cell, so a masked row is handled alike through the whole
      // stack.
      hidden = cell->stepState(cell->applyInput(lastInputs_), hidden, mask);
      // Cleared so that the next cell sees only the inputs placed between it and this one.
      lastInputs_.clear();
    } else {
      // The input is computed from the state at this point of the stack, so its position among the
      // cells changes what it sees.
      lastInputs_.push_back(stackables_[i]->as<CellInput>()->apply(hidden));
    }
  }
  return hidden;
}

}  // namespace rnn
}  // namespace valtren
