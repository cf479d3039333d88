#pragma once

// One input stream of a batch: token ids and mask of size sentences by width positions, stored
// time-major (position t of sentence s at t * size + s).

#include "data/word.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace valtren {
namespace data {

class SubBatch {
  Words indices_;
  std::vector<float> mask_;
  std::size_t size_;
  std::size_t width_;
  std::size_t wordCount_{0};

public:
  // Every position holds token 0 and mask 0 until the creator writes the sentences.
  SubBatch(std::size_t size, std::size_t width)
      : indices_(size * width, Word()), mask_(size * width, 0.f), size_(size), width_(width) {}

  Words& indices() { return indices_; }
  const Words& indices() const { return indices_; }
  std::vector<float>& mask() { return mask_; }
  const std::vector<float>& mask() const { return mask_; }

  std::size_t size() const { return size_; }
  std::size_t width() const { return width_; }
  std::size_t wordCount() const { return wordCount_; }
  void setWordCount(std::size_t n) { wordCount_ = n; }

  std::size_t locate(std::size_t sentence, std::size_t position) const { return position * size_ + sentence; }
};

// The sub-batches of one batch, source streams first.
class CorpusBatch {
  std::vector<std::shared_ptr<SubBatch>> subBatches_;

public:
  explicit CorpusBatch(const std::vector<std::shared_ptr<SubBatch>>& subBatches) : subBatches_(subBatches) {}

  std::shared_ptr<SubBatch> operator[](std::size_t i) const { return subBatches_[i]; }
  std::size_t streamCount() const { return subBatches_.size(); }
  std::size_t size() const { return subBatches_[0]->size(); }
  std::size_t width() const { return subBatches_[0]->width(); }
};

}  // namespace data
}  // namespace valtren
