#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine_front/engine_front.h"
#include "engine_front/translation_backend.h"

// A stand-in engine: a model is any existing directory; a translation reverses the words of
// every line and upper-cases them, aligned with a hand-made matrix (each target word with its
// mirrored source word at 0.8 and that word's right neighbour at 0.2).
class FakeEngineFront : public EngineFront {
  Q_OBJECT
public:
  explicit FakeEngineFront(QObject* parent = nullptr);
  ~FakeEngineFront() override;

  void setModel(const QString& modelPath, const TranslationSettings& settings) override;
  QString modelPath() const override;
  void translate(const QString& input) override;

  // The translation of `input` as the worker produces it.
  static TranslatedText fakeTranslate(const std::string& input);

  // Holds the worker before each request, so tests can pile up requests behind it.
  void setPaused(bool paused);
  // What the worker was last handed, for tests.
  TranslationSettings lastSettings() const;
  int modelLoads() const;

private:
  void workerLoop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  QString path_;
  std::optional<QString> pendingModel_;
  TranslationSettings pendingSettings_;
  TranslationSettings lastSettings_;
  std::optional<std::string> pendingInput_;
  QString loadedModel_;
  int modelLoads_ = 0;
  bool paused_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// The engine front this build runs with: the real engine over `backend`, or with
// QUILLMERE_FAKE_TRANSLATOR=1 the stand-in above, which tests and the screenshot script use.
EngineFront* createEngineFront(QObject* parent, std::shared_ptr<TranslationBackend> backend);
