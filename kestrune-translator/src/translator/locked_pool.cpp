/*
 * Guards the pool and its sentence count with one mutex, so that both change together. Enqueuing
 * and shutdown alter the state under the lock and then wake the waiting batch takers.
 */
#include "locked_pool.h"

namespace valtren {
namespace kestrune {

std::size_t LockedPool::enqueueRequest(const ModelPtr& model, const RequestPtr& request) {
  std::size_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = pool_.enqueue(model, request);
    pending_ += n;
  }
  workAvailable_.notify_all();
  return n;
}

std::size_t LockedPool::generateBatch(ModelPtr& model, SentenceBatch& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked again after each wakeup, since another worker may already have taken
  // the sentences; shutdown also ends the wait.
  workAvailable_.wait(lock, [this] { return pending_ > 0 || shuttingDown_; });
  std::size_t n = pool_.takeBatch(model, batch);
  pending_ -= n;
  return n;
}

std::vector<QueuedSentence> LockedPool::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = 0;
  return pool_.clear();
}

void LockedPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shuttingDown_ = true;
  }
  workAvailable_.notify_all();
}

std::size_t LockedPool::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

}  // namespace kestrune
}  // namespace valtren
