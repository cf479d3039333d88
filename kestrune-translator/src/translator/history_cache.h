#pragma once

// Translations of segments already seen, keyed by model and word ids. One slot per key (a newer
// key evicts the older one); slot s is guarded by stripe s modulo the stripe count, one stripe per
// worker, so lookups on submitting threads and stores on workers rarely meet.

#include "data/word.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace valtren {

class History;

namespace kestrune {

typedef std::shared_ptr<History> HistoryPtr;
typedef std::vector<HistoryPtr> Histories;

class HistoryCache {
public:
  // `slots` must be at least 1; `stripes` 0 is taken as 1.
  HistoryCache(std::size_t slots, std::size_t stripes);

  // A hit needs the same key, the same words (two segments may share a 64-bit key) and a stored
  // history: a slot never written is a miss whatever the key.
  std::pair<bool, HistoryPtr> find(std::uint64_t key, const Words& words) const;
  void store(std::uint64_t key, const Words& words, HistoryPtr history);

  std::size_t slotCount() const { return slots_.size(); }
  std::size_t slotOf(std::uint64_t key) const;

private:
  struct Slot {
    std::uint64_t key = 0;
    Words words;
    HistoryPtr history;
  };

  std::vector<Slot> slots_;
  mutable std::vector<std::mutex> locks_;
};

}  // namespace kestrune
}  // namespace valtren
