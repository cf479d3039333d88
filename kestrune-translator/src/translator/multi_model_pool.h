#pragma once

// The models that currently have queued sentences. A take serves the first model of the set until
// its pool runs dry, then drops it and moves on. Not locked: the service calls it under its mutex.
// The set holds a model no longer than it has something queued: a model the caller has let go
// (the browser host replaces its model at every switch) must not stay alive here, idle, with
// its replicas and workspaces, until some later take happens to reach it.
// `Model` is anything with `BatchingPool& batchingPool()`.

#include "batching_pool.h"

#include <memory>
#include <unordered_set>
#include <vector>

namespace valtren {
namespace kestrune {

template <class Model>
class MultiModelPool {
public:
  typedef std::shared_ptr<Model> ModelPtr;

  std::size_t enqueue(const ModelPtr& model, const RequestPtr& request) {
    std::size_t count = model->batchingPool().addSentences(request);
    if(count > 0)
      models_.insert(model);
    return count;
  }

  std::size_t takeBatch(ModelPtr& model, SentenceBatch& batch) {
    while(!models_.empty()) {
      auto first = models_.begin();
      std::size_t n = (*first)->batchingPool().takeBatch(batch);
      if(n > 0) {
        model = *first;
        // The worker's handle keeps it through the batch.
        if(model->batchingPool().size() == 0)
          models_.erase(first);
        return n;
      }
      models_.erase(first);
    }
    batch.clear();
    return 0;
  }

  // Empties every model's pool as well as the set, so that nothing is left that a pending count
  // no longer covers; the sentences are handed back for their requests to be answered.
  std::vector<QueuedSentence> clear() {
    std::vector<QueuedSentence> dropped;
    for(const auto& model : models_) {
      auto fromModel = model->batchingPool().clear();
      dropped.insert(dropped.end(), fromModel.begin(), fromModel.end());
    }
    models_.clear();
    return dropped;
  }

  std::size_t modelCount() const { return models_.size(); }

private:
  std::unordered_set<ModelPtr> models_;
};

}  // namespace kestrune
}  // namespace valtren
