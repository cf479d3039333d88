#pragma once

// Queued sentences of one model, bucketed by length so that a take fills a batch with the
// shortest sentences first, up to a budget of padded word slots. Not locked: the service calls it
// under its own mutex.

#include "request.h"

#include <cstdint>
#include <set>
#include <vector>

namespace valtren {

class Options;

namespace kestrune {

class BatchingPool {
public:
  // Reads "mini-batch-words", "max-length-break" and "max-length-factor" (3 when absent).
  explicit BatchingPool(const Options& options);

  // Queues every segment of `request` that has no translation yet and is not queued already;
  // returns how many entered.
  std::size_t addSentences(const RequestPtr& request);
  // Fills `batch` (emptied first) and returns its size, 0 only when the pool is empty. A sentence
  // longer than the budget goes into a batch of its own rather than waiting for ever.
  std::size_t takeBatch(SentenceBatch& batch);
  // Removes every queued sentence and hands them back, so that their requests can be answered.
  std::vector<QueuedSentence> clear();

  std::size_t size() const { return queued_; }
  std::size_t bucketCount() const { return buckets_.size(); }
  std::uint64_t miniBatchWords() const { return miniBatchWords_; }

private:
  std::uint64_t miniBatchWords_;
  std::vector<std::set<QueuedSentence>> buckets_;
  std::size_t maxActiveLength_ = 0;
  std::size_t queued_ = 0;
};

}  // namespace kestrune
}  // namespace valtren
