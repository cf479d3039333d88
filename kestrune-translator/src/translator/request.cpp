/*
 * Tracks the sentences of one request from cache lookup to a single answer. The constructor fills
 * slots from the cache, completeSegment fills slots as translations arrive, and whichever brings
 * remaining_ to 0 calls finish; fail competes with it for the same answered_ flag. SentenceBatch
 * spreads the results of a batch over its sentences.
 */
#include "request.h"

#include "common/logging.h"

#include <limits>

namespace valtren {
namespace kestrune {

Request::Request(std::uint64_t id,
                 std::uint64_t modelId,
                 Segments segments,
                 Finisher finisher,
                 HistoryCache* cache,
                 Failer failer,
                 bool needsAlignments)
    : id_(id),
      modelId_(modelId),
      segments_(std::move(segments)),
      finish_(std::move(finisher)),
      cache_(cache),
      fail_(std::move(failer)),
      needsAlignments_(needsAlignments) {
  ABORT_IF(segments_.size() > std::size_t(std::numeric_limits<std::int32_t>::max()),
           "A request holds at most {} sentences, this one has {}",
           std::numeric_limits<std::int32_t>::max(),
           segments_.size());
  remaining_ = std::int32_t(segments_.size());
  translations_.resize(segments_.size());
  // With no sentence there is nothing to complete later, so the finisher runs inside the
  // constructor.
  if(segments_.empty()) {
    finish();
    return;
  }
  if(cache_) {
    for(std::size_t i = 0; i < segments_.size(); ++i) {
      auto found = cache_->find(segmentKey(i), segments_[i]);
      if(found.first) {
        translations_[i] = std::move(found.second);
        --remaining_;
      }
    }
    if(remaining_.load() == 0)
      finish();
  }
}

void Request::finish() {
  // The exchange lets the first of finish and fail through; later calls return without a callback.
  if(answered_.exchange(true))
    return;
  try {
    finish_(std::move(translations_));
  } catch(const std::exception& e) {
    // The failer answers only when the finisher had not reached the caller yet.
    if(fail_)
      fail_(e.what());
  }
}

void Request::fail(const std::string& message) {
  if(answered_.exchange(true))
    return;
  if(fail_)
    fail_(message);
}

std::uint64_t Request::segmentKey(std::size_t i) const {
  std::uint64_t h = modelId_;
  for(Word w : segments_[i]) {
    std::uint32_t id = w.toWordIndex();
    // Each word id is hashed byte by byte, then mixed with shifted copies of h so that word order
    // affects the key.
    std::uint64_t f = 0xcbf29ce484222325ull;
    for(int b = 0; b < 4; ++b) {
      f ^= (id >> (8 * b)) & 0xff;
      f *= 0x100000001b3ull;
    }
    h ^= f * 0x0caee32a7d4f6a63ull + (h << 6) + (h >> 2) + 0x9e3779b9ull;
  }
  // Histories that may lack alignments are filed apart from those that have them.
  return needsAlignments_ ? h : h ^ 0x5bd1e9955bd1e995ull;
}

void Request::completeSegment(std::size_t i, BestTranslationPtr translation) {
  translations_[i] = std::move(translation);
  // The store must precede the decrement, because finish moves translations_ away. fetch_sub
  // returns the old value, so 1 marks the last open segment.
  if(cache_)
    cache_->store(segmentKey(i), segments_[i], translations_[i]);
  if(remaining_.fetch_sub(1) == 1)
    finish();
}

bool SentenceBatch::needsAlignments() const {
  for(const auto& s : sentences_)
    if(s.request->needsAlignments())
      return true;
  return false;
}

// Sizes are compared first, so a mismatch completes no sentence.
void SentenceBatch::complete(const BestTranslations& translations) const {
  ABORT_IF(translations.size() != sentences_.size(),
           "A batch of {} sentences got {} translations",
           sentences_.size(),
           translations.size());
  for(std::size_t i = 0; i < sentences_.size(); ++i)
    sentences_[i].complete(translations[i]);
}

}  // namespace kestrune
}  // namespace valtren
