#pragma once

// Translations of segments already seen, keyed by model and word ids. One slot per key (a newer
// key evicts the older one); slot s is guarded by stripe s modulo the stripe count, one stripe per
// worker, so lookups on submitting threads and stores on workers rarely meet.
//
// The cache is bounded in bytes as well as in slots: each stripe may hold its share of the byte
// bound, and a store that would pass it first evicts other entries of the stripe, in slot order
// from where the last eviction stopped. An entry keeps the best translation alone, never the search
// that found it.

#include "best_translation.h"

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
  static constexpr std::uint64_t kDefaultBytes = std::uint64_t(64) << 20;

  // `slots` and `bytes` must be at least 1; `stripes` 0 is taken as 1.
  HistoryCache(std::size_t slots, std::size_t stripes, std::uint64_t bytes = kDefaultBytes);

  // A hit needs the same key, the same words (two segments may share a 64-bit key) and a stored
  // translation: a slot never written is a miss whatever the key.
  std::pair<bool, BestTranslationPtr> find(std::uint64_t key, const Words& words) const;
  // An entry larger than a stripe's share of the bound is not kept.
  void store(std::uint64_t key, const Words& words, BestTranslationPtr translation);

  std::size_t slotCount() const { return slots_.size(); }
  std::size_t slotOf(std::uint64_t key) const;
  std::uint64_t byteBound() const { return stripeBytes_ * stripes_.size(); }
  // What the entries hold now, by the count of entryBytes; each stripe is read under its lock.
  std::uint64_t bytesHeld() const;
  std::size_t entriesHeld() const;

  // The heap bytes of one entry: its copy of the source words and the translation's blocks. The
  // slot table itself (one Slot per slot) is allocated once, whatever is stored.
  static std::uint64_t entryBytes(const Words& words, const BestTranslation& translation);

private:
  struct Slot {
    std::uint64_t key = 0;
    Words words;
    BestTranslationPtr translation;
    std::uint64_t bytes = 0;
  };
  struct Stripe {
    std::mutex lock;
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
    std::size_t hand = 0;  // the next of the stripe's slots to evict, counted within the stripe
  };

  void drop(Slot& slot, Stripe& stripe);

  std::vector<Slot> slots_;
  mutable std::vector<Stripe> stripes_;
  std::uint64_t stripeBytes_;
};

}  // namespace kestrune
}  // namespace valtren
