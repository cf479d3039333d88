#pragma once

// One text queued for translation: its segments, one best translation per segment once
// translated, and what turns them into the caller's answer. Always held through shared handles (the
// submitter and every queued sentence); the thread whose completion brings the remaining count to
// zero, or the constructor when nothing needs translating, finishes the request.

#include "history_cache.h"

#include "data/word.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace kestrune {

typedef Words Segment;
typedef std::vector<Segment> Segments;

class Request {
public:
  // Called once with every segment's translation, in segment order. The translation model passes
  // its response builder here.
  typedef std::function<void(BestTranslations&&)> Finisher;
  // Answers the caller with an error instead; may be empty.
  typedef std::function<void(const std::string&)> Failer;

  // `modelId` seeds the cache keys so that two models never share entries; `cache` may be null.
  // Without `needsAlignments` the histories may come without alignments: the cache keeps those
  // apart, so a request that reads alignments is never answered from one.
  Request(std::uint64_t id,
          std::uint64_t modelId,
          Segments segments,
          Finisher finish,
          HistoryCache* cache,
          Failer fail = Failer(),
          bool needsAlignments = true);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::uint64_t id() const { return id_; }
  std::size_t segmentCount() const { return segments_.size(); }
  std::size_t segmentLength(std::size_t i) const { return segments_[i].size(); }
  const Segment& segment(std::size_t i) const { return segments_[i]; }
  Segment segmentCopy(std::size_t i) const { return segments_[i]; }
  std::uint64_t segmentKey(std::size_t i) const;
  // Whether segment i already has its translation (from the cache). Read only before the request
  // is queued, while no worker can complete it; a finished request has handed its translations on.
  bool hasTranslation(std::size_t i) const { return remaining_.load() == 0 || translations_[i] != nullptr; }
  std::int32_t remaining() const { return remaining_.load(); }
  bool needsAlignments() const { return needsAlignments_; }

  // Each segment is completed exactly once; completions of different segments may run at once.
  // A failure while finishing is answered through the failer rather than thrown.
  void completeSegment(std::size_t i, BestTranslationPtr translation);
  // Answers with `message` unless the request was answered already; later completions of its
  // other segments then answer nothing. Safe from any thread, any number of times.
  void fail(const std::string& message);
  bool answered() const { return answered_.load(); }

private:
  std::uint64_t id_;
  std::uint64_t modelId_;
  std::atomic<std::int32_t> remaining_{0};
  Segments segments_;
  BestTranslations translations_;
  Finisher finish_;
  HistoryCache* cache_;
  Failer fail_;
  bool needsAlignments_;
  std::atomic<bool> answered_{false};

  void finish();
};

typedef std::shared_ptr<Request> RequestPtr;

// One segment of a request as it waits in a pool or travels in a batch.
struct QueuedSentence {
  std::size_t index;
  RequestPtr request;

  void complete(BestTranslationPtr translation) const { request->completeSegment(index, std::move(translation)); }

  // Pools order by request object, then by segment index.
  bool operator<(const QueuedSentence& o) const {
    if(request.get() != o.request.get())
      return std::less<const Request*>()(request.get(), o.request.get());
    return index < o.index;
  }
};

// Entries in the order the pool took them; translation i completes entry i.
class SentenceBatch {
public:
  void clear() { sentences_.clear(); }
  void add(QueuedSentence s) { sentences_.push_back(std::move(s)); }
  std::size_t size() const { return sentences_.size(); }
  bool empty() const { return sentences_.empty(); }
  const QueuedSentence& operator[](std::size_t i) const { return sentences_[i]; }
  const std::vector<QueuedSentence>& sentences() const { return sentences_; }
  // Whether any of the batch's requests reads the alignments.
  bool needsAlignments() const;

  void complete(const BestTranslations& translations) const;

private:
  std::vector<QueuedSentence> sentences_;
};

}  // namespace kestrune
}  // namespace valtren
