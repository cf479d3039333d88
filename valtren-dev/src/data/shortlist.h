#pragma once

// One batch's output shortlist (the ascending target word ids the output layer is restricted to)
// and the interface of what makes one per batch. A shortlist is immutable once made, so the output
// layer and the search of one worker share it freely.

#include "common/logging.h"
#include "data/word.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace valtren {
namespace data {

class CorpusBatch;

class Shortlist {
  std::vector<std::uint32_t> indices_;

public:
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;

  explicit Shortlist(std::vector<std::uint32_t> indices) : indices_(std::move(indices)) {}

  const std::vector<std::uint32_t>& wordIds() const { return indices_; }
  // The caller guarantees 0 <= position < length.
  std::uint32_t wordAt(int position) const { return indices_[static_cast<std::size_t>(position)]; }
  // The column of a word id, or npos when the word is not in the list.
  std::uint32_t positionOf(std::uint32_t wordId) const;
};

class ShortlistGenerator {
public:
  virtual ~ShortlistGenerator() {}
  // Only reads the generator, so all workers of a model may call it at once.
  virtual std::shared_ptr<Shortlist> makeShortlist(std::shared_ptr<CorpusBatch> batch) const = 0;
  virtual void dump(const std::string& prefix) const;
};

// The selection every lexical generator applies to a batch's source words: the ids below
// firstNum, each distinct source word itself when the vocabularies are shared, that word's listed
// translations, then ids from firstNum upwards until the length is a multiple of 8 (or the
// vocabulary runs out). `listed` is asked once per distinct source word, which is below
// sourceSize, and marks its translations in `selected`.
template <class Listed>
std::shared_ptr<Shortlist> selectShortlist(const Words& sourceWords,
                                           std::size_t sourceSize,
                                           std::size_t targetSize,
                                           std::uint64_t firstNum,
                                           bool shared,
                                           Listed&& listed) {
  std::vector<bool> seen(sourceSize, false);
  std::vector<bool> selected(targetSize, false);
  std::size_t first = firstNum < targetSize ? static_cast<std::size_t>(firstNum) : targetSize;
  for(std::size_t i = 0; i < first; ++i)
    selected[i] = true;
  for(Word w : sourceWords) {
    std::size_t id = w.toWordIndex();
    ABORT_IF(id >= sourceSize, "Source word id {} is outside the source vocabulary of {} words", id, sourceSize);
    if(shared && id < targetSize)
      selected[id] = true;
    if(seen[id])
      continue;
    listed(id, selected);
    seen[id] = true;
  }
  std::size_t count = 0;
  for(bool s : selected)
    count += s;
  for(std::size_t i = first; i < targetSize && count % 8 != 0; ++i) {
    if(!selected[i]) {
      selected[i] = true;
      ++count;
    }
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(count);
  for(std::size_t i = 0; i < targetSize; ++i)
    if(selected[i])
      ids.push_back(static_cast<std::uint32_t>(i));
  return std::make_shared<Shortlist>(std::move(ids));
}

}  // namespace data
}  // namespace valtren
