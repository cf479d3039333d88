#include "translator/nth_element.h"

#include "common/logging.h"
#include "tensors/cpu/heap_partial_sort.h"

#include <cstdint>
#include <limits>
#include <numeric>

namespace valtren {

void NthElementCPU::getNBestList(Tensor scores,
                                 std::size_t N,
                                 std::vector<float>& outCosts,
                                 std::vector<uint32_t>& outKeys,
                                 const bool isFirst) {
  // Scores are compared as raw floats.
  ABORT_IF(scores->type() != Type::float32, "Beam scores must be {}, not {}", Type::float32, scores->type());
  const Shape& shape = scores->shape();
  int vocabSize = shape[-1];
  int inputN = shape[-2];
  int dimBatch = shape[-4];

  ABORT_IF(inputN != (isFirst ? 1 : static_cast<int>(N)), "Input tensor has wrong beam dim??");

  std::int64_t blockSize = static_cast<std::int64_t>(inputN) * vocabSize;
  // Keys are 32-bit and the selection keeps N positions of each block.
  ABORT_IF(blockSize * dimBatch > std::numeric_limits<int>::max(),
           "Cannot select from {} scores: keys are limited to 32 bits", blockSize * dimBatch);
  ABORT_IF(static_cast<std::int64_t>(N) > blockSize,
           "Cannot select the {} best of {} candidates per sentence", N, blockSize);

  resultKeys_.resize(N * dimBatch);
  resultCosts_.resize(N * dimBatch);

  // One permutation for the call: every sentence starts from the order the previous one left,
  // which decides how equal scores are ordered.
  std::vector<std::uint32_t>& perm = perm_;
  perm.resize(static_cast<std::size_t>(blockSize));
  std::iota(perm.begin(), perm.end(), 0u);

  const float* data = scores->data<float>();
  for(int b = 0; b < dimBatch; ++b) {
    const float* s = data + b * blockSize;
    cpu::heapPartialSort(perm.data(), perm.size(), N,
                         [s](std::uint32_t x, std::uint32_t y) { return s[x] > s[y]; });
    for(std::size_t j = 0; j < N; ++j) {
      resultKeys_[b * N + j] = static_cast<int>(perm[j] + b * blockSize);
      resultCosts_[b * N + j] = s[perm[j]];
    }
  }

  outKeys.insert(outKeys.end(), resultKeys_.begin(), resultKeys_.end());
  outCosts.insert(outCosts.end(), resultCosts_.begin(), resultCosts_.end());
}

NBestListFunction createNBestListFunction() {
  auto selector = std::make_shared<NthElementCPU>();
  return [selector](Tensor scores, std::size_t N, std::vector<float>& outCosts, std::vector<uint32_t>& outKeys,
                    bool isFirst) { selector->getNBestList(scores, N, outCosts, outKeys, isFirst); };
}

}  // namespace valtren
