#pragma once

// Beam search's choice of the N best (hypothesis, word) pairs of every sentence. Which pairs
// survive, ties included, follows the selection steps exactly, so results repeat across runs and
// builds.

#include "tensors/cpu/step_score_runs.h"
#include "tensors/tensor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace valtren {

// scores, N, output scores, output keys, first step, bounds of the scores (or null), what writes
// the scores' runs (or null); see NthElementCPU::getNBestList.
typedef std::function<void(
    Tensor, std::size_t, std::vector<float>&, std::vector<uint32_t>&, bool, const float*, const cpu::StepScoreRuns*)>
    NBestListFunction;

class NthElementCPU {
  std::vector<int> resultKeys_;
  std::vector<float> resultCosts_;
  // The permutation the selection works on, kept between calls and the identity between them:
  // a call touches only a few positions (the heap and the displaced candidates), so it puts
  // back only those instead of refilling the whole block every step.
  std::vector<std::uint32_t> perm_;
  // Per run of a row (cpu::kScoreBoundRun words, the row's last run shorter): whether the
  // permutation there may differ from the identity.
  std::vector<std::uint8_t> dirty_;
  std::vector<std::size_t> dirtyRuns_;
  // The runs of the current call: words per row and runs per row.
  std::size_t words_ = 0, runsPerRow_ = 0;
  // Scores left unwritten: what writes them, the first of its rows in the current block, and per
  // run of a block the count of blocks (stamp_) at which that run was last written.
  const cpu::StepScoreRuns* unwritten_ = nullptr;
  std::size_t blockRow_ = 0;
  std::vector<std::uint32_t> written_;
  std::uint32_t stamp_ = 0;

  void markDirty(std::size_t run);
  void write(float* s, std::size_t run);
  void writeAt(float* s, std::size_t position);
  void selectBest(float* s, std::size_t n, std::size_t keep, const float* bounds);
  void restoreIdentity();

public:
  NthElementCPU() = default;

  // scores: [sentences, 1, hypotheses, words] with 1 hypothesis on the first step and N after it.
  // Appends N keys and N scores per sentence, best first; a key is
  // (sentence * hypotheses + hypothesis) * words + word. bounds, when not null, holds an upper
  // bound of the scores of every run of cpu::kScoreBoundRun words of each row, rows in the order
  // of scores (cpu::LogSoftmaxPathScores makes them); they decide only which runs are read.
  // unwritten, when not null (and bounds with it), writes each run of scores as it is first read:
  // the others may hold anything.
  void getNBestList(Tensor scores,
                    std::size_t N,
                    std::vector<float>& outCosts,
                    std::vector<uint32_t>& outKeys,
                    const bool isFirst,
                    const float* bounds = nullptr,
                    const cpu::StepScoreRuns* unwritten = nullptr);
};

// A selector for one search, wrapped for its steps; the thread's last one when no other search holds it.
NBestListFunction createNBestListFunction();

}  // namespace valtren
