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
  // Kept between calls: a block of a step's scores is too large for the small-allocation caches,
  // and allocating it afresh each step made the C library consolidate its free lists every time.
  std::vector<std::uint32_t> perm_;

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

// A selector for one search, wrapped for its steps.
NBestListFunction createNBestListFunction();

}  // namespace valtren
