#pragma once

// The service's queue: the models with queued sentences, the count of sentences not yet taken,
// and the shutdown flag, all behind one mutex; workers wait on its condition variable.

#include "multi_model_pool.h"
#include "translation_model.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace valtren {
namespace kestrune {

class LockedPool {
public:
  typedef std::shared_ptr<TranslationModel> ModelPtr;

  ~LockedPool() { shutdown(); }

  // Queues the request's untranslated segments and wakes every worker; returns how many entered.
  std::size_t enqueueRequest(const ModelPtr& model, const RequestPtr& request);
  // Waits for work, then fills `batch` and names its model. Returns 0 only once shut down with
  // nothing left to take.
  std::size_t generateBatch(ModelPtr& model, SentenceBatch& batch);
  // Empties the queue and hands back what was waiting, so that its requests can be answered.
  std::vector<QueuedSentence> clear();
  void shutdown();

  std::size_t pending() const;

private:
  MultiModelPool<TranslationModel> pool_;
  std::size_t pending_ = 0;
  bool shuttingDown_ = false;
  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
};

}  // namespace kestrune
}  // namespace valtren
