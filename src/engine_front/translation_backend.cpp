/*
 * Runs translations for the rest of the program on one shared asynchronous service. load builds a
 * model and starts or replaces the service when the settings call for it; translate and pivot
 * unwrap the model, queue the text and wrap the caller's callback so that it receives plain result
 * types instead of the engine's. The mutex covers only the choice of the current service, not the
 * work done on it.
 */
#include "engine_front/translation_backend.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "async_service.h"
#include "engine_front/engine_model.h"
#include "translation_model.h"

namespace kestrune = valtren::kestrune;

const char* const kTranslationUnavailable = "Translation is not available: the translation service did not start.";

namespace {
// Carries the engine's model through the interface's opaque type; engineModel takes it out again.
class EngineModel : public LoadedTranslationModel {
public:
  explicit EngineModel(std::shared_ptr<kestrune::TranslationModel> model) : model(std::move(model)) {}
  std::shared_ptr<kestrune::TranslationModel> model;
};

std::shared_ptr<kestrune::TranslationModel> engineModel(const std::shared_ptr<LoadedTranslationModel>& loaded) {
  // The cast gives null both for an empty pointer and for a model of another class, so the two end
  // in the same exception.
  auto* model = dynamic_cast<EngineModel*>(loaded.get());
  if (!model) throw std::runtime_error("No translation model is loaded.");
  return model->model;
}

// Copies the engine's ranges into TextRange. Each sentence adds one entry to both lists, even if
// it has no words, so that index s means the same sentence in sentences, words and the alignments.
AnnotatedSide annotate(const kestrune::SegmentedText& side) {
  AnnotatedSide out;
  out.text = side.text();
  for (std::size_t s = 0; s < side.numSentences(); ++s) {
    const kestrune::ByteRange sentence = side.sentenceRange(s);
    out.sentences.push_back({sentence.begin, sentence.end});
    std::vector<TextRange> words;
    for (const kestrune::ByteRange& w : side.wordRanges(s)) words.push_back({w.begin, w.end});
    out.words.push_back(std::move(words));
  }
  return out;
}

// The returned closure owns the caller's callback and calls it once per response, whether it
// succeeded or not. Both sides are annotated only when alignments were asked for; a failed
// response carries just the error.
kestrune::AsyncService::CallbackType answer(TranslateCallback done, bool annotated) {
  return [done = std::move(done), annotated](kestrune::Response&& response) {
    TranslateResult result;
    if (response.ok()) {
      result.target = response.target.text();
      if (annotated)
        result.annotated =
            TranslatedText{annotate(response.source), annotate(response.target), std::move(response.alignments)};
    } else {
      result.error = response.error;
    }
    done(std::move(result));
  };
}

kestrune::ResponseOptions responseOptions(const TranslateOptions& options) {
  return responseOptionsFor(options.html, options.alignments);
}

// These are the settings serviceConfigFor and the model load depend on; a difference in one of
// them makes load replace the service.
bool sameService(const TranslationSettings& a, const TranslationSettings& b) {
  return a.cpu_cores == b.cpu_cores && a.workspace == b.workspace && a.cache_translations == b.cache_translations;
}

// One service for every model of the process, started with the settings of the first load.
// Destroying it translates what is still queued, so every callback runs before it goes; a
// request already handed to a service holds it until the request is queued.
class ServiceBackend : public TranslationBackend {
public:
  std::shared_ptr<LoadedTranslationModel> load(const QString& modelDirectory,
                                               const TranslationSettings& settings) override {
    // Built before the service is touched: a broken model leaves everything as it was.
    auto model = loadTranslationModel(modelDirectory.toStdString(), settings);
    std::shared_ptr<kestrune::AsyncService> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!service_ || !sameService(settings, settings_)) {
        // The old service is moved out rather than destroyed, as its destructor would otherwise
        // run under the lock and hold up every other call. If creating the new one throws,
        // service_ stays empty and requests get kTranslationUnavailable until a later load
        // succeeds.
        previous = std::move(service_);
        service_ = std::make_shared<kestrune::AsyncService>(serviceConfigFor(settings));
        settings_ = settings;
      }
    }
    previous.reset();  // outside the lock: its workers finish their batches on the old model first
    return std::make_shared<EngineModel>(std::move(model));
  }

  void translate(std::shared_ptr<LoadedTranslationModel> model, std::string text, const TranslateOptions& options,
                 TranslateCallback done) override {
    // An exception from service() or engineModel() reaches the caller directly, and the callback
    // is then not called.
    service()->translate(engineModel(model), std::move(text), answer(std::move(done), options.alignments),
                         responseOptions(options));
  }

  void pivot(std::shared_ptr<LoadedTranslationModel> first, std::shared_ptr<LoadedTranslationModel> second,
             std::string text, const TranslateOptions& options, TranslateCallback done) override {
    service()->pivot(engineModel(first), engineModel(second), std::move(text),
                     answer(std::move(done), options.alignments), responseOptions(options));
  }

  void clear() override {
    std::shared_ptr<kestrune::AsyncService> service;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The copy keeps the service alive after the lock is released, even if load replaces it
      // meanwhile, and the clearing itself does not block other calls. Before the first load there
      // is nothing to clear.
      service = service_;
    }
    if (service) service->clear();
  }

private:
  std::shared_ptr<kestrune::AsyncService> service() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!service_) throw std::runtime_error(kTranslationUnavailable);
    // Returned by value, so the caller's copy holds the service until its statement ends.
    return service_;
  }

  // Guards service_ and settings_, which change together in load.
  std::mutex mutex_;
  std::shared_ptr<kestrune::AsyncService> service_;
  TranslationSettings settings_;
};
}  // namespace

// Each call makes a separate backend, which has no service until its first successful load.
std::shared_ptr<TranslationBackend> makeTranslationBackend() { return std::make_shared<ServiceBackend>(); }
