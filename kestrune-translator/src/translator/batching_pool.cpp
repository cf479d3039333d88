#include "batching_pool.h"

#include "common/logging.h"
#include "common/options.h"

namespace valtren {
namespace kestrune {

BatchingPool::BatchingPool(const Options& options) {
  // Both are 32-bit options widened with their sign, so a negative budget reads as a huge one.
  miniBatchWords_ = std::uint64_t(std::int64_t(options.get<int>("mini-batch-words")));
  std::uint64_t lengthBreak = std::uint64_t(std::int64_t(options.get<int>("max-length-break")));
  float factor = options.has("max-length-factor") ? options.get<float>("max-length-factor") : 3.0f;
  // Room above the wrap length for re-tokenised pivot sentences, which are never wrapped.
  float breakF = float(lengthBreak);
  std::uint64_t slack = std::uint64_t(breakF * factor - breakF);
  buckets_.resize(lengthBreak + slack + 1);
  ABORT_IF(buckets_.size() - 1 > miniBatchWords_,
           "Fatal: max-length-break > mini-batch-words  will lead to sentences longer than what can fit in a batch.");
}

std::size_t BatchingPool::addSentences(const RequestPtr& request) {
  std::size_t count = 0;
  for(std::size_t i = 0; i < request->segmentCount(); ++i) {
    if(request->hasTranslation(i))
      continue;
    std::size_t len = request->segmentLength(i);
    if(len >= buckets_.size())
      buckets_.resize(len + 1);
    if(len > maxActiveLength_)
      maxActiveLength_ = len;
    // Only what really entered a bucket is counted, so the caller's pending count stays equal
    // to what the pool holds even when a request is queued twice.
    if(buckets_[len].insert(QueuedSentence{i, request}).second) {
      ++queued_;
      ++count;
    }
  }
  return count;
}

std::size_t BatchingPool::takeBatch(SentenceBatch& batch) {
  batch.clear();
  for(std::size_t len = 0; len <= maxActiveLength_ && queued_ > 0; ++len) {
    auto& bucket = buckets_[len];
    while(!bucket.empty()) {
      if(!batch.empty() && (batch.size() + 1) * len > miniBatchWords_)
        return batch.size();
      batch.add(*bucket.begin());
      bucket.erase(bucket.begin());
      --queued_;
      if(len > miniBatchWords_)
        return batch.size();  // an over-long sentence travels alone
    }
  }
  return batch.size();
}

std::vector<QueuedSentence> BatchingPool::clear() {
  std::vector<QueuedSentence> dropped;
  dropped.reserve(queued_);
  for(std::size_t len = 0; len <= maxActiveLength_ && len < buckets_.size(); ++len) {
    for(const auto& s : buckets_[len])
      dropped.push_back(s);
    buckets_[len].clear();
  }
  queued_ = 0;
  return dropped;
}

}  // namespace kestrune
}  // namespace valtren
