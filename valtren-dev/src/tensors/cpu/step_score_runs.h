#pragma once

// A search step's scores left unwritten by the log-softmax that gave their bounds: a run of
// kScoreBoundRun words is written from its row's logits when the selection first reads it, with
// the bits the whole row would have had. The selection reads few runs of most rows.

#include <cstddef>
#include <utility>
#include <vector>

namespace valtren {
namespace cpu {

class StepScoreRuns {
public:
  // `rows` rows of `cols` words, each a row no selection may take (-inf) until it is set.
  void reset(std::size_t rows, int cols);
  // Row `row` is ((logits[c] - shift) - logSum) + add; logits must outlive the reads.
  void setRow(std::size_t row, const float* logits, float shift, float logSum, float add);
  // Column `column` of every row is `score` instead.
  void setColumn(std::size_t column, float score);

  std::size_t rows() const { return rows_.size(); }
  int cols() const { return cols_; }
  // Writes run `run` of row `row` into that row's scores, rowScores[0, cols).
  void write(std::size_t row, std::size_t run, float* rowScores) const;

private:
  struct Row {
    const float* logits = nullptr;
    float shift = 0.f, logSum = 0.f, add = 0.f;
  };
  std::vector<Row> rows_;
  int cols_ = 0;
  std::vector<std::pair<std::size_t, float>> columns_;
};

}  // namespace cpu
}  // namespace valtren
