#pragma once

// A search's step scores can come with an upper bound per run of kScoreBoundRun columns of each
// row, made where the scores are written: the selection of the best then passes over a run whose
// bound is not above the worst score it keeps instead of reading the run again.

#include <cstddef>

namespace valtren {
namespace cpu {

constexpr int kScoreBoundRun = 64;

// Runs in a row of `cols` columns, the last one shorter when cols is not a multiple of the run.
inline std::size_t scoreBoundRuns(std::size_t cols) {
  return (cols + kScoreBoundRun - 1) / kScoreBoundRun;
}

}  // namespace cpu
}  // namespace valtren
