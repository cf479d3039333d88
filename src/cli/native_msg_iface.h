#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QVariant>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "engine_front/translation_backend.h"
#include "native_message.h"

class QFile;
class AppCore;
class Network;
class ModelManager;
class Settings;

// The browser's native-messaging host: reads length-prefixed JSON from standard input on its own
// thread, answers on standard output (whole messages under one lock) and emits `finished` once
// input has ended and every message read has had its final reply.
class NativeMsgIface : public QObject {
  Q_OBJECT
public:
  // Over the process's core; the first form makes a core of its own.
  explicit NativeMsgIface(QObject* parent, std::shared_ptr<TranslationBackend> backend = makeTranslationBackend());
  NativeMsgIface(QObject* parent, AppCore& core);
  ~NativeMsgIface() override;

  static ParsedRequest parseJsonInput(const QByteArray& input) { return ::parseJsonInput(input); }

public slots:
  void run();
  void processJson(QByteArray input);

signals:
  void finished();
  void emitJson(QByteArray input);

private:
  struct LoadedModel {
    QString id;
    std::shared_ptr<LoadedTranslationModel> model;
  };
  struct LoadedPivotPair {
    QString firstId, secondId;
    std::shared_ptr<LoadedTranslationModel> first, second;
  };
  // The translations of one loaded model (or pair) handed to the backend and not yet answered.
  class InFlight;

  NativeMsgIface(QObject* parent, std::unique_ptr<AppCore> own, AppCore* shared,
                 std::shared_ptr<TranslationBackend> backend);
  void readLoop();
  void writeMessage(const QJsonDocument& message);
  void sendSuccess(const Request& request, const QJsonValue& data);
  void sendError(const Request& request, const QString& error);
  void sendUpdate(const Request& request, const QJsonObject& data);
  void release();

  void handleTranslationRequest(TranslationRequest request);
  bool findModels(TranslationRequest& request);
  bool loadModels(const TranslationRequest& request);
  std::shared_ptr<LoadedTranslationModel> makeModel(const Model& model);
  void handleListRequest(const ListRequest& request, bool fetched = false);
  void handleDownloadRequest(const DownloadRequest& request, bool fetched = false);
  template <typename R, typename Handler> void fetchThenRetry(const R& request, Handler handler);
  void onDownloadComplete(QFile* file, QString filename, QVariant extradata);
  void onNetworkError(QString message, QVariant extradata);

  std::thread reader_;
  std::mutex outputMutex_;
  std::atomic<int> pendingRequests{0};
  std::mutex pendingMutex_;
  std::condition_variable pendingCondition_;
  std::shared_ptr<TranslationBackend> backend_;
  std::unique_ptr<AppCore> ownCore_;
  Settings* settings_;
  Network* network_;
  ModelManager* models_;
  std::optional<std::variant<LoadedModel, LoadedPivotPair>> loaded_;
  // Those of `loaded_`, and those of the model it replaced: a switch waits until the one before
  // that is answered, so that queued work never keeps more than two models alive.
  std::shared_ptr<InFlight> inFlight_, replacedInFlight_;
};
