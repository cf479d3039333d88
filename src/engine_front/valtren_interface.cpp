/*
 * Runs model loads and translations one at a time on a worker thread and reports their outcome
 * through signals. Callers fill the two request slots under the shared mutex; workerLoop empties
 * one slot per turn. The backend's callback leaves its answer in an InputState under that same
 * mutex and wakes the same condition variable, so one variable serves new requests, answers and
 * shutdown alike.
 */
#include "engine_front/valtren_interface.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <utility>

namespace {
// What the worker and a completion callback share for one input; it outlives whichever of the
// two lets go last, so a result arriving after the worker gave up lands here and is dropped.
struct InputState {
  std::shared_future<std::size_t> words;
  std::chrono::steady_clock::time_point start;
  // Guarded by the Sync mutex. The callback fills one of these two; while both are empty no answer
  // has come.
  std::optional<Translation> result;
  std::optional<std::string> failure;
};
}  // namespace

std::size_t countWords(const std::string& text) {
  std::size_t words = 0;
  bool inWord = false;
  for (char c : text) {
    // The cast matters: isspace is undefined for negative values, which bytes above 127 have where
    // char is signed.
    const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!blank && !inWord) ++words;
    inWord = !blank;
  }
  return words;
}

// 5 words in 2 seconds give 2.5, reported as 3. No words give 0 before any division, so an empty
// text never saturates.
std::int32_t wordsPerSecond(std::size_t words, std::chrono::nanoseconds elapsed) {
  if (words == 0) return 0;
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  const double speed = std::ceil(static_cast<double>(words) / seconds);
  // A cache hit can finish within the clock's resolution: the quotient is then infinite.
  if (!(seconds > 0) || !(speed < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(speed);
}

// The thread starts inside the initialiser list, so whatever workerLoop uses must be declared
// before worker_ in the class; modelPath_ comes after it and the loop leaves it alone.
ValtrenInterface::ValtrenInterface(QObject* parent, std::shared_ptr<TranslationBackend> backend)
    : EngineFront(parent), backend_(std::move(backend)), worker_([this] { workerLoop(); }) {}

ValtrenInterface::~ValtrenInterface() {
  {
    std::lock_guard<std::mutex> lock(sync_->mutex);
    shutdown_ = true;
    // The loop looks at the slots before it considers stopping, so a request left here would still
    // be run before the join returns.
    pendingInput_.reset();
    pendingModel_.reset();
  }
  sync_->wake.notify_all();
  worker_.join();
}

void ValtrenInterface::setModel(const QString& modelPath, const TranslationSettings& settings) {
  // Kept outside the mutex because the worker never reads it; setModel and translate therefore
  // belong on one thread.
  modelPath_ = modelPath;
  if (modelPath.isEmpty()) return;
  {
    std::lock_guard<std::mutex> lock(sync_->mutex);
    pendingModel_ = ModelDescription{modelPath.toStdString(), settings};
  }
  sync_->wake.notify_all();
}

void ValtrenInterface::translate(const QString& input) {
  if (modelPath_.isEmpty()) return;
  {
    std::lock_guard<std::mutex> lock(sync_->mutex);
    pendingInput_ = input.toStdString();
  }
  sync_->wake.notify_all();
}

void ValtrenInterface::setTranslationTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(sync_->mutex);
  // The worker copies this when it takes a request, so a change leaves the running translation's
  // limit as it was.
  timeout_ = timeout;
}

void ValtrenInterface::workerLoop() {
  std::shared_ptr<LoadedTranslationModel> model;

  for (;;) {
    std::optional<ModelDescription> modelRequest;
    std::optional<std::string> input;
    std::chrono::milliseconds timeout;
    {
      std::unique_lock<std::mutex> lock(sync_->mutex);
      sync_->wake.wait(lock, [this] { return pendingModel_ || pendingInput_ || shutdown_; });
      // The model goes first, so an input waiting beside it is translated by the new model, even
      // if it was queued earlier.
      if (pendingModel_) {
        modelRequest = std::move(pendingModel_);
        pendingModel_.reset();
      } else if (pendingInput_) {
        input = std::move(pendingInput_);
        // A moved-from optional still holds a value; without the reset the next wait would return
        // at once.
        pendingInput_.reset();
      } else {
        break;
      }
      timeout = timeout_;
    }

    emit pendingChanged(true);
    try {
      if (modelRequest) {
        // The one loaded before must not go on translating under the name of one that failed.
        try {
          model = backend_->load(QString::fromStdString(modelRequest->path), modelRequest->settings);
        } catch (const std::exception& e) {
          model.reset();
          emit error(QString::fromUtf8(e.what()));
          emit modelFailed(QString::fromStdString(modelRequest->path));
        }
      } else if (model) {
        auto state = std::make_shared<InputState>();
        // std::async copies the text before returning, so moving *input into translate below
        // cannot disturb the count.
        state->words = std::async(std::launch::async, countWords, *input).share();
        state->start = std::chrono::steady_clock::now();
        // The window highlights aligned words and takes plain text.
        TranslateOptions options;
        options.alignments = true;
        backend_->translate(model, std::move(*input), options, [sync = sync_, state](TranslateResult result) {
          // Measured before words.get(), which may block, so a slow count does not lower the
          // reported speed.
          const auto elapsed = std::chrono::steady_clock::now() - state->start;
          const std::size_t words = state->words.get();
          std::optional<Translation> translation;
          std::optional<std::string> failure = std::move(result.error);
          if (!failure) {
            if (result.annotated)
              translation = Translation(std::move(*result.annotated), wordsPerSecond(words, elapsed));
            else
              failure = "The translation came without its word positions.";
          }
          {
            std::lock_guard<std::mutex> lock(sync->mutex);
            state->result = std::move(translation);
            state->failure = std::move(failure);
          }
          sync->wake.notify_all();
        });

        std::unique_lock<std::mutex> lock(sync_->mutex);
        // A newer input does not end this wait, only a newer model or shutdown does. The mutex is
        // taken after translate returns, so a callback run inside that call cannot deadlock.
        const bool answered = sync_->wake.wait_for(
            lock, timeout, [&] { return state->result || state->failure || shutdown_ || pendingModel_; });
        if (state->result) {
          Translation translation = *state->result;
          // Unlocked before emitting: a directly connected slot that calls translate or setModel
          // takes this mutex again.
          lock.unlock();
          emit translationReady(translation);
        } else if (state->failure) {
          const std::string failure = *state->failure;
          lock.unlock();
          emit error(QString::fromStdString(failure));
        } else {
          lock.unlock();
          // Called without the mutex, since clear may run the callback, which locks it. Giving way
          // to a new model or shutdown is silent; only a timeout is reported, 1500 ms as 1.5
          // seconds.
          backend_->clear();
          if (!answered)
            emit error(tr("The translation did not finish within %1 seconds and was abandoned.")
                           .arg(static_cast<double>(timeout.count()) / 1000.0));
        }
      }
    } catch (const std::exception& e) {
      emit error(QString::fromUtf8(e.what()));
    }
    emit pendingChanged(false);
  }
}
