#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine_front/engine_front.h"
#include "engine_front/translation.h"
#include "engine_front/translation_backend.h"
#include "settings/settings.h"

// One model-load request: the directory and the translation settings at the time of the call.
struct ModelDescription {
  std::string path;
  TranslationSettings settings;
};

// The window's engine front: a latest-wins scheduler over the process's translation backend,
// with one loaded model, on a worker thread of its own. setModel and translate only leave a
// request in a one-place slot (a newer request replaces one not yet started); results, busy
// changes and errors come back as signals from the worker.
class ValtrenInterface : public EngineFront {
  Q_OBJECT
public:
  explicit ValtrenInterface(QObject* parent = nullptr,
                            std::shared_ptr<TranslationBackend> backend = makeTranslationBackend());
  ~ValtrenInterface() override;

  // An empty path loads nothing: the loaded model stays, but translate is ignored until a
  // non-empty path is given.
  void setModel(const QString& modelPath, const TranslationSettings& settings) override;
  QString modelPath() const override { return modelPath_; }
  void translate(const QString& input) override;

  // How long one input may take before it is abandoned with an error.
  void setTranslationTimeout(std::chrono::milliseconds timeout);

private:
  void workerLoop();

  std::shared_ptr<TranslationBackend> backend_;

  std::optional<std::string> pendingInput_;
  std::optional<ModelDescription> pendingModel_;
  bool shutdown_ = false;
  std::chrono::milliseconds timeout_{std::chrono::minutes(5)};
  // Shared with the callbacks of requests in flight: the backend may outlive this front, and an
  // answer that arrives after it has gone must find them still there.
  struct Sync {
    std::mutex mutex;
    std::condition_variable wake;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::thread worker_;
  QString modelPath_;
};

// The number of maximal runs of non-blank bytes (each byte tested on its own).
std::size_t countWords(const std::string& text);
// Words per second, rounded up; a zero or tiny elapsed time (a cache hit) saturates.
std::int32_t wordsPerSecond(std::size_t words, std::chrono::nanoseconds elapsed);
