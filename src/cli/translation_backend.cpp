/*
 * Puts the asynchronous engine service behind the TranslationBackend interface. Loading returns an
 * opaque handle around an engine model and starts the shared service if none is running.
 * Translating and pivoting unwrap those handles, adapt the caller's callback to the engine's
 * response type and queue the text.
 */
#include "translation_backend.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "async_service.h"
#include "engine_model.h"
#include "translation_model.h"

namespace kestrune = valtren::kestrune;

// The header's extern declaration gives this constant external linkage; without it, a const
// pointer at namespace scope would be private to this source file.
const char* const kTranslationUnavailable = "Translation is not available: the translation service did not start.";

namespace {
class EngineModel : public LoadedTranslationModel {
public:
  explicit EngineModel(std::shared_ptr<kestrune::TranslationModel> model) : model(std::move(model)) {}
  std::shared_ptr<kestrune::TranslationModel> model;
};

// dynamic_cast yields null both for an empty handle and for one of another type, so both end in
// the same exception.
std::shared_ptr<kestrune::TranslationModel> engineModel(const std::shared_ptr<LoadedTranslationModel>& loaded) {
  auto* model = dynamic_cast<EngineModel*>(loaded.get());
  if (!model) throw std::runtime_error("No translation model is loaded.");
  return model->model;
}

// Takes ownership of the callback, since it runs after the queuing call may have returned. A
// failed response leaves `target` empty and sets `error`.
kestrune::AsyncService::CallbackType answer(TranslateCallback done) {
  return [done = std::move(done)](kestrune::Response&& response) {
    TranslateResult result;
    if (response.ok())
      result.target = response.target.text();
    else
      result.error = response.error;
    done(std::move(result));
  };
}

kestrune::ResponseOptions responseOptions(const TranslateOptions& options) {
  return responseOptionsFor(options.html, false);
}

// One service for every model of the process, started with the settings of the first load.
// Destroying it translates what is still queued, so every callback runs before it goes.
class ServiceBackend : public TranslationBackend {
public:
  std::shared_ptr<LoadedTranslationModel> load(const QString& modelDirectory,
                                               const TranslationSettings& settings) override {
    // Loaded before the lock is taken, so a slow load does not hold up other callers, and a
    // failing one throws before a service is started.
    auto model = loadTranslationModel(modelDirectory.toStdString(), settings);
    std::lock_guard<std::mutex> lock(mutex_);
    // Later loads reuse the running service, so their settings affect their own model but not the
    // service's configuration.
    if (!service_) service_ = std::make_unique<kestrune::AsyncService>(serviceConfigFor(settings));
    return std::make_shared<EngineModel>(std::move(model));
  }

  void translate(std::shared_ptr<LoadedTranslationModel> model, std::string text, const TranslateOptions& options,
                 TranslateCallback done) override {
    // service() and engineModel() throw while the call is still being prepared, so nothing is
    // queued and `done` is not called.
    service().translate(engineModel(model), std::move(text), answer(std::move(done)), responseOptions(options));
  }

  void pivot(std::shared_ptr<LoadedTranslationModel> first, std::shared_ptr<LoadedTranslationModel> second,
             std::string text, const TranslateOptions& options, TranslateCallback done) override {
    service().pivot(engineModel(first), engineModel(second), std::move(text), answer(std::move(done)),
                    responseOptions(options));
  }

private:
  // The lock covers just the lookup. The reference stays valid after it is released because
  // service_, once set, is not replaced while this object lives.
  kestrune::AsyncService& service() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!service_) throw std::runtime_error(kTranslationUnavailable);
    return *service_;
  }

  std::mutex mutex_;
  // Declared after mutex_ and so destroyed before it.
  std::unique_ptr<kestrune::AsyncService> service_;
};
}  // namespace

std::shared_ptr<TranslationBackend> makeTranslationBackend() { return std::make_shared<ServiceBackend>(); }
