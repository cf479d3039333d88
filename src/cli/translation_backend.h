#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings.h"

// A model made ready by a TranslationBackend; opaque to the front ends.
class LoadedTranslationModel {
public:
  virtual ~LoadedTranslationModel() = default;
};

struct TranslateOptions {
  bool html = false;  // the text carries markup that the translation keeps in place
};

// Exactly one of the two is meaningful: the target text, or the reason there is none.
struct TranslateResult {
  std::string target;
  std::optional<std::string> error;
};

using TranslateCallback = std::function<void(TranslateResult)>;

// What the command line and the browser host need of the translation engine. Implementations
// must be safe to call from the thread that made them; callbacks may run on any thread.
class TranslationBackend {
public:
  virtual ~TranslationBackend() = default;

  // Throws std::runtime_error, with a text fit for the user, when the model cannot be loaded.
  virtual std::shared_ptr<LoadedTranslationModel> load(const QString& modelDirectory,
                                                       const TranslationSettings& settings) = 0;

  // Queues the text and calls `done` exactly once. Throws std::runtime_error, before anything is
  // queued and without calling `done`, when the text is refused (malformed markup, say).
  virtual void translate(std::shared_ptr<LoadedTranslationModel> model, std::string text,
                         const TranslateOptions& options, TranslateCallback done) = 0;

  // Through `first` and then `second`; otherwise as translate.
  virtual void pivot(std::shared_ptr<LoadedTranslationModel> first, std::shared_ptr<LoadedTranslationModel> second,
                     std::string text, const TranslateOptions& options, TranslateCallback done) = 0;
};

// The backend of this build: one translation service, started by the first load, for every
// model the process loads.
std::shared_ptr<TranslationBackend> makeTranslationBackend();
// The error of a translation asked for before any model loaded.
extern const char* const kTranslationUnavailable;
