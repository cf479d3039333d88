/*
 * Runs model loading and translation on one worker thread and reports back through signals.
 * setModel and translate fill one-place slots under mutex_ and wake the worker, which takes one
 * request per round. For an input, the worker hands the text to the service and sleeps on the same
 * condition variable until the completion callback, a timeout, a new model or shutdown wakes it.
 * The destructor stops the loop and joins the thread.
 */
#include "valtren_interface.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <utility>

#include "async_service.h"
#include "engine_model.h"
#include "translation_model.h"

namespace kestrune = valtren::kestrune;

namespace {
// The ranges are byte offsets into text. Each sentence adds one entry to words, even an empty one,
// so words[s] belongs to sentences[s].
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

TranslatedText toTranslatedText(kestrune::Response&& response) {
  TranslatedText out;
  out.source = annotate(response.source);
  out.target = annotate(response.target);
  out.alignments = std::move(response.alignments);
  return out;
}

// What the worker and a completion callback share for one input; it outlives whichever of the
// two lets go last, so a result arriving after the worker gave up lands here and is dropped.
struct InputState {
  std::shared_future<std::size_t> words;
  std::chrono::steady_clock::time_point start;
  // Both fields are guarded by ValtrenInterface::mutex_; while both are empty, the input is
  // unanswered.
  std::optional<Translation> result;
  std::optional<std::string> failure;
};
}  // namespace

std::size_t countWords(const std::string& text) {
  std::size_t words = 0;
  bool inWord = false;
  for (char c : text) {
    // The cast matters: isspace is undefined for negative values, which bytes of non-ASCII text
    // can have where char is signed.
    const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!blank && !inWord) ++words;
    inWord = !blank;
  }
  return words;
}

std::int32_t wordsPerSecond(std::size_t words, std::chrono::nanoseconds elapsed) {
  if (words == 0) return 0;
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  // 7 words in 2 seconds give 3.5, reported as 4.
  const double speed = std::ceil(static_cast<double>(words) / seconds);
  // A cache hit can finish within the clock's resolution: the quotient is then infinite.
  if (!(seconds > 0) || !(speed < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(speed);
}

// The thread starts during construction, so the members workerLoop uses must be declared before
// worker_. modelPath_ comes after it and must stay out of the worker.
ValtrenInterface::ValtrenInterface(QObject* parent) : QObject(parent), worker_([this] { workerLoop(); }) {}

ValtrenInterface::~ValtrenInterface() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    // The loop takes waiting requests before it looks at shutdown_, so leftovers would still be
    // run before the thread ends.
    pendingInput_.reset();
    pendingModel_.reset();
  }
  wake_.notify_all();
  worker_.join();
}

void ValtrenInterface::setModel(const QString& modelPath, const TranslationSettings& settings) {
  modelPath_ = modelPath;
  if (modelPath.isEmpty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingModel_ = ModelDescription{modelPath.toStdString(), settings};
  }
  wake_.notify_all();
}

void ValtrenInterface::translate(const QString& input) {
  if (modelPath_.isEmpty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingInput_ = input.toStdString();
  }
  wake_.notify_all();
}

void ValtrenInterface::setTranslationTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeout_ = timeout;
}

void ValtrenInterface::workerLoop() {
  std::unique_ptr<kestrune::AsyncService> service;
  std::shared_ptr<kestrune::TranslationModel> model;

  for (;;) {
    std::optional<ModelDescription> modelRequest;
    std::optional<std::string> input;
    std::chrono::milliseconds timeout;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return pendingModel_ || pendingInput_ || shutdown_; });
      // The model goes first: if setModel and translate were both called while the worker was
      // busy, the input stays in its slot and is translated with the new model in the next round.
      if (pendingModel_) {
        modelRequest = std::move(pendingModel_);
        pendingModel_.reset();
      } else if (pendingInput_) {
        input = std::move(pendingInput_);
        pendingInput_.reset();
      } else {
        break;
      }
      // Copied under the lock, so a changed timeout applies from the next request on.
      timeout = timeout_;
    }

    emit pendingChanged(true);
    try {
      if (modelRequest) {
        // The model is built before the current pair is touched: a broken one leaves the previous
        // service and model in use.
        auto loaded = loadTranslationModel(modelRequest->path, modelRequest->settings);
        service.reset();  // its workers finish their batches on the old model first
        service = std::make_unique<kestrune::AsyncService>(serviceConfigFor(modelRequest->settings));
        model = std::move(loaded);
      } else if (model && service) {
        auto state = std::make_shared<InputState>();
        // std::async copies the text before the next call moves it away.
        state->words = std::async(std::launch::async, countWords, *input).share();
        state->start = std::chrono::steady_clock::now();
        // The window highlights aligned words and takes plain text.
        const kestrune::ResponseOptions responseOptions = responseOptionsFor(false, true);
        service->translate(
            model, std::move(*input),
            [this, state](kestrune::Response&& response) {
              // Time is taken before waiting for the word count, so a slow count does not lower
              // the speed.
              const auto elapsed = std::chrono::steady_clock::now() - state->start;
              const std::size_t words = state->words.get();
              std::optional<Translation> result;
              std::optional<std::string> failure;
              if (response.ok())
                result = Translation(toTranslatedText(std::move(response)), wordsPerSecond(words, elapsed));
              else
                failure = response.error;
              {
                // Writing under the mutex keeps the worker from missing the notification between
                // its check and its sleep.
                std::lock_guard<std::mutex> lock(mutex_);
                state->result = std::move(result);
                state->failure = std::move(failure);
              }
              wake_.notify_all();
            },
            responseOptions);

        std::unique_lock<std::mutex> lock(mutex_);
        // An answer that arrived before this point ends the wait at once. A waiting input is not a
        // reason to stop, so it takes its turn afterwards, whereas a new model abandons the
        // current translation.
        const bool answered = wake_.wait_for(lock, timeout, [&] {
          return state->result || state->failure || shutdown_ || pendingModel_;
        });
        if (state->result) {
          Translation translation = *state->result;
          // The lock is released before emitting, because a directly connected slot may call
          // translate or setModel, which take the same mutex.
          lock.unlock();
          emit translationReady(translation);
        } else if (state->failure) {
          const std::string failure = *state->failure;
          lock.unlock();
          emit error(QString::fromStdString(failure));
        } else {
          lock.unlock();
          service->clear();
          // Only a timeout is an error; shutdown or a new model ends the wait silently.
          if (!answered)
            emit error(tr("The translation did not finish within %1 seconds and was abandoned.")
                           .arg(static_cast<double>(timeout.count()) / 1000.0));
        }
      }
    } catch (const std::exception& e) {
      emit error(QString::fromUtf8(e.what()));
    }
    // Reached after exceptions too, so each pendingChanged(true) gets its matching false.
    emit pendingChanged(false);
  }

  model.reset();
  // The service goes before the thread ends, as its callbacks use this object's mutex_ and wake_.
  service.reset();
}
