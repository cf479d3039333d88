#pragma once

// Beam search's choice of the N best (hypothesis, word) pairs of every sentence. Which pairs
// survive, ties included, follows the selection steps exactly, so results repeat across runs and
// builds.

#include "tensors/tensor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace valtren {

// scores, N, output scores, output keys, first step.
typedef std::function<void(Tensor, std::size_t, std::vector<float>&, std::vector<uint32_t>&, bool)> NBestListFunction;

class NthElementCPU {
  std::vector<int> resultKeys_;
  std::vector<float> resultCosts_;
  // The permutation the selection works on, kept between calls and the identity between them:
  // a call touches only a few positions (the heap and the displaced candidates), so it puts
  // back only those instead of refilling the whole block every step.
  std::vector<std::uint32_t> perm_;
  // Per run of kChunk positions: whether the permutation there may differ from the identity.
  std::vector<std::uint8_t> dirty_;
  std::vector<std::size_t> dirtyChunks_;

  void markDirty(std::size_t chunk);
  void selectBest(const float* s, std::size_t n, std::size_t keep);
  void restoreIdentity();

public:
  NthElementCPU() = default;

  // scores: [sentences, 1, hypotheses, words] with 1 hypothesis on the first step and N after it.
  // Appends N keys and N scores per sentence, best first; a key is
  // (sentence * hypotheses + hypothesis) * words + word.
  void getNBestList(Tensor scores,
                    std::size_t N,
                    std::vector<float>& outCosts,
                    std::vector<uint32_t>& outKeys,
                    const bool isFirst);
};

// A selector for one search, wrapped for its steps; the thread's last one when no other search holds it.
NBestListFunction createNBestListFunction();

}  // namespace valtren
