/*
 * Keeps translations in a fixed slot table shared by threads and answers lookups by key and source
 * words. A key hashes to one slot, and the stripe guarding that slot stays locked for the whole
 * comparison or replacement. Byte and entry counts live in the stripe and change under the same
 * lock as its slots, so a store can decide what to evict without touching another stripe.
 */
#include "history_cache.h"

#include "common/logging.h"

namespace valtren {
namespace kestrune {

HistoryCache::HistoryCache(std::size_t slots, std::size_t stripes, std::uint64_t bytes)
    : slots_(slots), stripes_(stripes == 0 ? 1 : stripes), stripeBytes_(0) {
  ABORT_IF(slots == 0, "A translation cache needs at least one slot");
  ABORT_IF(bytes == 0, "A translation cache needs at least one byte");
  stripeBytes_ = bytes / stripes_.size();
  if(stripeBytes_ == 0)
    stripeBytes_ = 1;
}

// Mixes the key's eight bytes, lowest first, before the modulo, so that keys with a regular
// pattern still spread over the slots.
std::size_t HistoryCache::slotOf(std::uint64_t key) const {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for(int b = 0; b < 8; ++b) {
    h ^= (key >> (8 * b)) & 0xff;
    h *= 0x100000001b3ull;
  }
  return std::size_t(h % slots_.size());
}

std::uint64_t HistoryCache::entryBytes(const Words& words, const BestTranslation& translation) {
  return heapBlockBytes(words.capacity() * sizeof(Word)) + footprintBytes(translation);
}

std::pair<bool, BestTranslationPtr> HistoryCache::find(std::uint64_t key, const Words& words) const {
  std::size_t s = slotOf(key);
  std::lock_guard<std::mutex> guard(stripes_[s % stripes_.size()].lock);
  const Slot& slot = slots_[s];
  if(slot.translation && slot.key == key && slot.words == words)
    return {true, slot.translation};
  return {false, BestTranslationPtr()};
}

// The caller must hold the stripe's lock. An empty slot is left alone, so no entry is subtracted
// twice.
void HistoryCache::drop(Slot& slot, Stripe& stripe) {
  if(!slot.translation)
    return;
  stripe.bytes -= slot.bytes;
  --stripe.entries;
  slot.translation.reset();
  // Swapping with a temporary gives the buffer back; clear() would keep its capacity after the
  // bytes were subtracted.
  Words().swap(slot.words);
  slot.bytes = 0;
}

void HistoryCache::store(std::uint64_t key, const Words& words, BestTranslationPtr translation) {
  if(!translation)
    return;
  const std::size_t s = slotOf(key);
  const std::size_t stripeCount = stripes_.size();
  const std::size_t first = s % stripeCount;
  Stripe& stripe = stripes_[first];
  Words copy(words.begin(), words.end());  // exactly as long as the segment
  const std::uint64_t bytes = entryBytes(copy, *translation);
  std::lock_guard<std::mutex> guard(stripe.lock);
  Slot& slot = slots_[s];
  // The old occupant goes even when the new entry then proves too large to keep.
  drop(slot, stripe);
  if(bytes > stripeBytes_)
    return;
  // The stripe's slots are first, first + stripeCount, ...; the hand walks them round.
  const std::size_t stripeSlots = (slots_.size() - first + stripeCount - 1) / stripeCount;
  // With 10 slots, 4 stripes and first = 1, stripeSlots is (10 - 1 + 3) / 4 = 3: slots 1, 5 and 9.
  // The loop ends because the entry fits an empty stripe and one full round empties every slot.
  while(stripe.bytes + bytes > stripeBytes_) {
    if(stripe.hand >= stripeSlots)
      stripe.hand = 0;
    drop(slots_[first + stripe.hand * stripeCount], stripe);
    ++stripe.hand;
  }
  slot.key = key;
  slot.words = std::move(copy);
  slot.translation = std::move(translation);
  slot.bytes = bytes;
  stripe.bytes += bytes;
  ++stripe.entries;
}

// Stripes are locked one after another, so during stores the sum need not match any single moment.
std::uint64_t HistoryCache::bytesHeld() const {
  std::uint64_t total = 0;
  for(auto& stripe : stripes_) {
    std::lock_guard<std::mutex> guard(stripe.lock);
    total += stripe.bytes;
  }
  return total;
}

std::size_t HistoryCache::entriesHeld() const {
  std::size_t total = 0;
  for(auto& stripe : stripes_) {
    std::lock_guard<std::mutex> guard(stripe.lock);
    total += stripe.entries;
  }
  return total;
}

}  // namespace kestrune
}  // namespace valtren
