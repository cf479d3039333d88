#include "history_cache.h"

#include "common/logging.h"

namespace valtren {
namespace kestrune {

HistoryCache::HistoryCache(std::size_t slots, std::size_t stripes)
    : slots_(slots), locks_(stripes == 0 ? 1 : stripes) {
  ABORT_IF(slots == 0, "A translation cache needs at least one slot");
}

std::size_t HistoryCache::slotOf(std::uint64_t key) const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for(int b = 0; b < 8; ++b) {
    h ^= (key >> (8 * b)) & 0xff;
    h *= 0x100000001b3ull;
  }
  return std::size_t(h % slots_.size());
}

std::pair<bool, HistoryPtr> HistoryCache::find(std::uint64_t key, const Words& words) const {
  std::size_t s = slotOf(key);
  std::lock_guard<std::mutex> guard(locks_[s % locks_.size()]);
  const Slot& slot = slots_[s];
  if(slot.history && slot.key == key && slot.words == words)
    return {true, slot.history};
  return {false, HistoryPtr()};
}

void HistoryCache::store(std::uint64_t key, const Words& words, HistoryPtr history) {
  std::size_t s = slotOf(key);
  std::lock_guard<std::mutex> guard(locks_[s % locks_.size()]);
  Slot& slot = slots_[s];
  slot.key = key;
  slot.words.assign(words.begin(), words.end());  // reuses the slot's storage when it fits
  slot.history = std::move(history);
}

}  // namespace kestrune
}  // namespace valtren
