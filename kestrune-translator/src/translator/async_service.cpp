/*
 * Turns submitted texts into requests and has a fixed set of worker threads run them in batches
 * taken from one shared queue. A text first passes through HTML, which keeps its markup, then
 * through the model's request builder into the queue; its answer returns through a wrapper that
 * restores the markup before the caller's callback sees it. A pivot chains two such trips, the
 * first answer's callback queuing the second. Callbacks can run on a worker after the submitting
 * call has returned, so they hold their state by value or shared pointer.
 */
#include "async_service.h"

#include "html.h"
#include "pivot.h"

#include "common/logging.h"

#include <spdlog/spdlog.h>

namespace valtren {
namespace kestrune {

const char* const kClearedMessage = "The translation was cancelled before it started";

ServiceLoggers::ServiceLoggers(const std::string& level) {
  // Only names missing from spdlog's registry are created and noted in created_, the list the
  // destructor drops. The first letter picks the pattern: "valid" lines carry a "[valid]" tag
  // after the time, "general" lines do not.
  for(const char* name : {"general", "valid"}) {
    auto logger = spdlog::get(name);
    if(!logger) {
      logger = makeStderrLogger(name, std::string("[%Y-%m-%d %T] ") + (name[0] == 'v' ? "[valid] %v" : "%v"), {}, false);
      created_.push_back(name);
    }
    setLogLevel(*logger, level);
  }
}

ServiceLoggers::~ServiceLoggers() {
  for(const auto& name : created_)
    spdlog::drop(name);
}

namespace {

Response errorResponse(const std::string& message) {
  Response r;
  r.error = message;
  return r;
}

// Restores the markup, then hands over; a restoration failure reaches the caller as an error.
void restoreAndDeliver(HTML& html, Response&& response, const ResponseCallback& callback) {
  if(response.ok()) {
    try {
      html.restore(response);
    } catch(const std::exception& e) {
      response = errorResponse(e.what());
    }
  }
  callback(std::move(response));
}

}  // namespace

AsyncService::AsyncService(const ServiceConfig& config) : config_(config), loggers_(config.logLevel) {
  // A failing batch must reach its callers as an error, not end the program.
  setThrowOnAbort();
  // Both checks come before any thread starts, because the destructor that joins the workers does
  // not run when the constructor throws.
  ABORT_IF(config_.workerCount == 0, "Number of workers should be at least 1 in a threaded workflow");
  ABORT_IF(config_.cacheSize > 0 && config_.cacheBytes == 0,
           "Number of cache bytes should be at least 1 when the cache has slots");
  if(config_.cacheSize > 0)
    cache_ = std::make_unique<HistoryCache>(config_.cacheSize, config_.workerCount, config_.cacheBytes);
  // Must exist before the first worker, which dereferences it without a lock or a null check.
  spare_ = std::make_unique<cpu::SpareThreads>(static_cast<int>(config_.workerCount));
  workers_.reserve(config_.workerCount);
  for(std::size_t w = 0; w < config_.workerCount; ++w)
    workers_.emplace_back([this, w] { serviceWorker(w); });
}

AsyncService::~AsyncService() {
  // Shutdown lets generateBatch return 0, which ends each worker's loop. Joining here, before any
  // member is destroyed, keeps the queue, cache and spare threads alive until the last callback
  // has returned.
  queue_.shutdown();
  for(auto& t : workers_)
    t.join();
}

void AsyncService::serviceWorker(std::size_t worker) {
  SentenceBatch batch;
  ModelPtr model;
  while(queue_.generateBatch(model, batch) > 0) {
    try {
      // Lives inside the try block, so it ends with the batch even when runBatch throws, before
      // the requests are failed.
      cpu::SpareThreads::Working working(*spare_);
      model->runBatch(worker, batch);
    } catch(const std::exception& e) {
      // The requests of this batch fail; those already answered (or answered from another
      // batch) are left as they are, and the worker goes on serving.
      LOG(warn, "A batch of {} sentences failed: {}", batch.size(), e.what());
      for(const auto& s : batch.sentences())
        s.request->fail(e.what());
    }
    // Let go before asking for the next batch, so a worker waiting for work keeps no request or
    // model alive.
    batch.clear();
    model.reset();
  }
}

void AsyncService::enqueue(const ModelPtr& model, const RequestPtr& request) {
  if(request)
    queue_.enqueueRequest(model, request);
}

void AsyncService::submitText(const ModelPtr& model,
                              std::string&& source,
                              CallbackType callback,
                              const ResponseOptions& options) {
  RequestPtr request = model->buildRequest(nextRequestId(), std::move(source), std::move(callback), options, cache());
  enqueue(model, request);
}

void AsyncService::translate(ModelPtr model, std::string&& source, CallbackType callback, const ResponseOptions& options) {
  std::shared_ptr<HTML> html;
  try {
    // Reads the source before submitText moves it away. The object is shared because the wrapper
    // is copied into a std::function and outlives this call.
    html = std::make_shared<HTML>(source, options.HTML);
  } catch(const std::exception& e) {
    callback(errorResponse(e.what()));
    return;
  }
  auto wrapper = [html, callback](Response&& response) { restoreAndDeliver(*html, std::move(response), callback); };
  submitText(model, std::move(source), wrapper, options);
}

void AsyncService::clear() {
  // The list holds sentences, not requests: a request with three queued sentences appears three
  // times and has fail called three times, yet its caller gets one answer.
  std::vector<QueuedSentence> dropped = queue_.clear();
  // Answered outside the lock: the callbacks may submit again.
  for(const auto& s : dropped)
    s.request->fail(kClearedMessage);
}

// The two legs of one pivot translation; the second is built by the first's callback.
struct PivotLegs {
  static void first(AsyncService* service,
                    const ResponseCallback& callback,
                    const AsyncService::ModelPtr& second,
                    const ResponseOptions& options,
                    const std::shared_ptr<HTML>& html,
                    Response&& firstLeg) {
    if(!firstLeg.ok()) {
      callback(std::move(firstLeg));
      return;
    }
    // Copied before the first leg is moved into `held`, which still needs its own target for
    // joining the two alignments.
    SegmentedText intermediate = firstLeg.target;
    auto held = std::make_shared<Response>(std::move(firstLeg));
    auto joining = [held, callback, html](Response&& secondLeg) {
      if(!secondLeg.ok()) {
        callback(std::move(secondLeg));
        return;
      }
      Response combined;
      try {
        // Moving out of `held` is sound only because a request is answered once; a second call
        // would find it emptied.
        combined = combineResponses(std::move(*held), std::move(secondLeg));
      } catch(const std::exception& e) {
        combined = errorResponse(e.what());
      }
      restoreAndDeliver(*html, std::move(combined), callback);
    };
    RequestPtr request = second->buildRequestFromSentences(service->nextRequestId(), std::move(intermediate), joining,
                                                           options, service->cache());
    service->enqueue(second, request);
  }
};

void AsyncService::pivot(ModelPtr first,
                         ModelPtr second,
                         std::string&& source,
                         CallbackType callback,
                         const ResponseOptions& options) {
  std::shared_ptr<HTML> html;
  try {
    html = std::make_shared<HTML>(source, options.HTML);
  } catch(const std::exception& e) {
    callback(errorResponse(e.what()));
    return;
  }
  // A plain pointer is enough: the callback runs inside this call or on a worker, and the
  // destructor joins the workers.
  AsyncService* service = this;
  auto firstLeg = [service, callback, second, options, html](Response&& response) {
    PivotLegs::first(service, callback, second, options, html, std::move(response));
  };
  // The first leg's callback gets the raw response, with no markup restored; that happens once, on
  // the combined response.
  submitText(first, std::move(source), firstLeg, options);
}

}  // namespace kestrune
}  // namespace valtren
