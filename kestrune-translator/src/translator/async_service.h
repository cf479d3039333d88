#pragma once

// The entry point of all translation: requests are built on the caller's thread, their sentences
// queued by model, and a fixed set of workers translates them in batches, each worker on its own
// engine replica. Every submitted text is answered exactly once: with its translation, or with a
// Response whose error says why not (a failed batch, a cleared queue, text that cannot be read).

#include "history_cache.h"
#include "locked_pool.h"
#include "response_builder.h"
#include "translation_model.h"

#include "tensors/cpu/spare_threads.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace valtren {
namespace kestrune {

struct ServiceConfig {
  std::uint64_t workerCount = 1;
  std::uint64_t cacheSize = 0;  // slots; 0 keeps no cache
  std::string logLevel = "off";
  // What the cached translations may hold together, in bytes (one sentence of 60 words with its
  // alignments takes about 20 KB); used only with a cache.
  std::uint64_t cacheBytes = HistoryCache::kDefaultBytes;
};

// The engine's loggers at the service's level. Loggers that exist already (another service, the
// application) are levelled but left registered when this goes.
class ServiceLoggers {
public:
  explicit ServiceLoggers(const std::string& level);
  ~ServiceLoggers();
  ServiceLoggers(const ServiceLoggers&) = delete;
  ServiceLoggers& operator=(const ServiceLoggers&) = delete;

private:
  std::vector<std::string> created_;
};

// The message a request gets when clear() drops it.
extern const char* const kClearedMessage;

class AsyncService {
public:
  typedef ResponseCallback CallbackType;
  typedef std::shared_ptr<TranslationModel> ModelPtr;

  explicit AsyncService(const ServiceConfig& config);
  // Translates everything still queued, callbacks included, then stops the workers.
  ~AsyncService();
  AsyncService(const AsyncService&) = delete;
  AsyncService& operator=(const AsyncService&) = delete;

  // The callback runs on a worker, or inside this call when nothing needs translating. With the
  // HTML option the markup is taken out before translation and put back into the Response.
  void translate(ModelPtr model, std::string&& source, CallbackType callback, const ResponseOptions& options);
  // Through `first` into its target language, then through `second`; one Response whose
  // alignments go from the caller's source to the final target.
  void pivot(ModelPtr first, ModelPtr second, std::string&& source, CallbackType callback, const ResponseOptions& options);
  // Drops everything queued and not yet taken; each dropped request is answered with
  // kClearedMessage. Sentences already in a worker's batch are still translated.
  void clear();

  std::size_t pending() const { return queue_.pending(); }
  // What the cache's entries hold now, as it counts them against its byte bound; 0 without one.
  std::uint64_t cacheBytesHeld() const { return cache_ ? cache_->bytesHeld() : 0; }
  std::size_t cacheEntriesHeld() const { return cache_ ? cache_->entriesHeld() : 0; }
  const ServiceConfig& config() const { return config_; }
  std::uint64_t nextRequestId() { return requestCounter_++; }

private:
  friend struct PivotLegs;

  void submitText(const ModelPtr& model, std::string&& source, CallbackType callback, const ResponseOptions& options);
  void enqueue(const ModelPtr& model, const RequestPtr& request);
  void serviceWorker(std::size_t worker);
  HistoryCache* cache() { return cache_.get(); }

  ServiceConfig config_;
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> requestCounter_{0};
  LockedPool queue_;
  ServiceLoggers loggers_;
  std::unique_ptr<HistoryCache> cache_;
  // The workers between batches help the products of those at work.
  std::unique_ptr<cpu::SpareThreads> spare_;
};

}  // namespace kestrune
}  // namespace valtren
