#pragma once

// Per-layer decoder state: two expressions (output, cell) per layer, reselected for the
// hypotheses that survive a beam-search step. The recurrent models keep the same record.

#include "graph/expression_graph.h"

#include <cstdint>
#include <vector>

namespace valtren {
namespace rnn {

struct State {
  Expr output;
  Expr cell;

  // Keeps row h of the beam x batch rows for every entry h of hypIndices. Batch-major states are
  // {beam, batch, time, width} with any time extent; time-major ones {beam, time, batch, width}
  // with one position.
  State select(const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor) const;
};

class States {
  std::vector<State> states_;

public:
  States() = default;
  States(std::size_t count, const State& state) : states_(count, state) {}

  std::vector<State>::iterator begin() { return states_.begin(); }
  std::vector<State>::iterator end() { return states_.end(); }
  std::vector<State>::const_iterator begin() const { return states_.begin(); }
  std::vector<State>::const_iterator end() const { return states_.end(); }

  State& operator[](std::size_t i) { return states_[i]; }
  const State& operator[](std::size_t i) const { return states_[i]; }
  State& back() { return states_.back(); }
  std::size_t size() const { return states_.size(); }
  bool empty() const { return states_.empty(); }
  void push_back(const State& state) { states_.push_back(state); }

  States select(const std::vector<IndexType>& hypIndices, int beamSize, bool isBatchMajor) const {
    States selected;
    for(const auto& s : states_)
      selected.push_back(s.select(hypIndices, beamSize, isBatchMajor));
    return selected;
  }
};

}  // namespace rnn
}  // namespace valtren
