#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine_front/translation.h"
#include "settings/settings.h"

// A model made ready by a TranslationBackend; opaque to the front ends.
class LoadedTranslationModel {
public:
  virtual ~LoadedTranslationModel() = default;
};

struct TranslateOptions {
  bool html = false;        // the text carries markup that the translation keeps in place
  bool alignments = false;  // the result also carries both sides' sentences, words and alignments
};

// Exactly one of the two is meaningful: the target text, or the reason there is none.
struct TranslateResult {
  std::string target;
  std::optional<std::string> error;
  std::optional<TranslatedText> annotated;  // when the options asked for alignments
};

using TranslateCallback = std::function<void(TranslateResult)>;

// What the front ends need of the translation engine: the window (through ValtrenInterface), the
// command line and the browser host. Implementations must be safe to call from the thread that
// made them; callbacks may run on any thread.
class TranslationBackend {
public:
  virtual ~TranslationBackend() = default;

  // Throws std::runtime_error, with a text fit for the user, when the model cannot be loaded.
  // Settings that differ from those the engine runs with (threads, workspace, cache) take effect
  // for what is asked after the load.
  virtual std::shared_ptr<LoadedTranslationModel> load(const QString& modelDirectory,
                                                       const TranslationSettings& settings) = 0;

  // Queues the text and calls `done` exactly once. Throws std::runtime_error, before anything is
  // queued and without calling `done`, when the text is refused (malformed markup, say).
  virtual void translate(std::shared_ptr<LoadedTranslationModel> model, std::string text,
                         const TranslateOptions& options, TranslateCallback done) = 0;

  // Through `first` and then `second`; otherwise as translate.
  virtual void pivot(std::shared_ptr<LoadedTranslationModel> first, std::shared_ptr<LoadedTranslationModel> second,
                     std::string text, const TranslateOptions& options, TranslateCallback done) = 0;

  // Answers every request not yet translated with an error, at once. A backend that answers
  // before translate returns has nothing to drop.
  virtual void clear() {}
};

// The backend of this build: one translation service, started by the first load, for every
// model the process loads; a load with other settings starts a new one for what follows.
std::shared_ptr<TranslationBackend> makeTranslationBackend();
// The error of a translation asked for before any model loaded.
extern const char* const kTranslationUnavailable;
