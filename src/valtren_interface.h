#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "settings.h"
#include "translation.h"

// One model-load request: the directory and the translation settings at the time of the call.
struct ModelDescription {
  std::string path;
  TranslationSettings settings;
};

// The engine front: one translation service and one loaded model on a worker thread of its own.
// setModel and translate only leave a request in a one-place slot (a newer request replaces one
// not yet started); results, busy changes and errors come back as signals from the worker.
class ValtrenInterface : public QObject {
  Q_OBJECT
public:
  explicit ValtrenInterface(QObject* parent = nullptr);
  ~ValtrenInterface() override;

  // An empty path loads nothing: the loaded model stays, but translate is ignored until a
  // non-empty path is given.
  void setModel(const QString& modelPath, const TranslationSettings& settings);
  QString modelPath() const { return modelPath_; }
  void translate(const QString& input);

  // How long one input may take before it is abandoned with an error.
  void setTranslationTimeout(std::chrono::milliseconds timeout);

signals:
  void translationReady(Translation translation);
  void pendingChanged(bool isBusy);
  void error(QString message);

private:
  void workerLoop();

  std::optional<std::string> pendingInput_;
  std::optional<ModelDescription> pendingModel_;
  bool shutdown_ = false;
  std::chrono::milliseconds timeout_{std::chrono::minutes(5)};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
  QString modelPath_;
};

// The number of maximal runs of non-blank bytes (each byte tested on its own).
std::size_t countWords(const std::string& text);
// Words per second, rounded up; a zero or tiny elapsed time (a cache hit) saturates.
std::int32_t wordsPerSecond(std::size_t words, std::chrono::nanoseconds elapsed);
