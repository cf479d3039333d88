/*
 * Holds for each row just a pointer to its logits and three scalars, and turns them into scores
 * one run at a time. reset comes first, since setRow and setColumn check against its sizes; write
 * then reads this state without changing it. Column overrides go in last, so they also reach rows
 * still at -inf.
 */
#include "tensors/cpu/step_score_runs.h"

#include "common/logging.h"
#include "tensors/cpu/score_bounds.h"

#include <algorithm>
#include <limits>

namespace valtren {
namespace cpu {

void StepScoreRuns::reset(std::size_t rows, int cols) {
  rows_.assign(rows, Row());
  cols_ = cols;
  columns_.clear();
}

void StepScoreRuns::setRow(std::size_t row, const float* logits, float shift, float logSum, float add) {
  ABORT_IF(row >= rows_.size(), "Step score row {} of {}", row, rows_.size());
  rows_[row] = {logits, shift, logSum, add};
}

void StepScoreRuns::setColumn(std::size_t column, float score) {
  ABORT_IF(column >= static_cast<std::size_t>(cols_), "Step score column {} of {}", column, cols_);
  columns_.emplace_back(column, score);
}

void StepScoreRuns::write(std::size_t row, std::size_t run, float* rowScores) const {
  ABORT_IF(row >= rows_.size() || run >= scoreBoundRuns(static_cast<std::size_t>(cols_)),
           "Step score run {} of row {} is outside {} rows of {} words", run, row, rows_.size(), cols_);
  const std::size_t begin = run * kScoreBoundRun;
  // The last run is short when cols_ is no multiple of kScoreBoundRun.
  const std::size_t end = std::min(begin + kScoreBoundRun, static_cast<std::size_t>(cols_));
  const Row& r = rows_[row];
  if(!r.logits)
    std::fill(rowScores + begin, rowScores + end, -std::numeric_limits<float>::infinity());
  else
    // The steps and their order of the kernel that writes whole rows, so the same bits.
    for(std::size_t c = begin; c < end; ++c)
      rowScores[c] = ((r.logits[c] - r.shift) - r.logSum) + r.add;
  // Overrides are kept in call order, so the later of two for one column wins.
  for(const auto& column : columns_)
    if(column.first >= begin && column.first < end)
      rowScores[column.first] = column.second;
}

}  // namespace cpu
}  // namespace valtren
