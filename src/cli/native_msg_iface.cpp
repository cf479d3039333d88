/*
 * Requests come in on a reader thread, are handled on the Qt thread and are answered on standard
 * output. readLoop counts each message and queues it with emitJson; processJson parses it and
 * picks a handler, which answers at once, from a backend callback, or after a fetch or download.
 * Each request must end in one sendSuccess or sendError, because these lower the count that
 * readLoop waits on before it emits finished. The handlers share loaded_ and its in-flight
 * counters, which let a change of model wait for older translations.
 */
#include "native_msg_iface.h"

#include <QDebug>
#include <QFile>
#include <QNetworkReply>
#include <QUrl>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "app_core.h"
#include "common/logging.h"
#include "download_origin.h"
#include "model_management/model_manager.h"
#include "model_management/network.h"
#include "settings/settings.h"

class NativeMsgIface::InFlight {
public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the fall to zero matters to the waiter: with three translations out, the first two
    // calls wake nobody and the third notifies.
    if (--count_ == 0) idle_.notify_all();
  }
  // The backend answers on its own threads, or inside translate before it returns: never on one
  // that waits here.
  void waitUntilIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

NativeMsgIface::NativeMsgIface(QObject* parent, std::shared_ptr<TranslationBackend> backend)
    : NativeMsgIface(parent, std::make_unique<AppCore>(), nullptr, std::move(backend)) {}

NativeMsgIface::NativeMsgIface(QObject* parent, AppCore& core)
    : NativeMsgIface(parent, nullptr, &core, core.translation()) {}

// The public constructors pass either own or shared, the other being null. The three pointers may
// read ownCore_ here because it is declared before them: members are initialised in the order of
// declaration, not of this list.
NativeMsgIface::NativeMsgIface(QObject* parent, std::unique_ptr<AppCore> own, AppCore* shared,
                               std::shared_ptr<TranslationBackend> backend)
    : QObject(parent),
      backend_(std::move(backend)),
      ownCore_(std::move(own)),
      settings_(&(shared ? *shared : *ownCore_).settings()),
      network_(&(shared ? *shared : *ownCore_).network()),
      models_(&(shared ? *shared : *ownCore_).models()) {
  registerNativeMessageTypes();
  std::ios_base::sync_with_stdio(false);
  // Reading input and writing diagnostics on the reader thread must never flush standard output
  // behind the output lock: a reply being written would leave in fragments.
  std::cin.tie(nullptr);
  std::cerr.tie(nullptr);
  connect(network_, &Network::error, this, &NativeMsgIface::onNetworkError);
  connect(network_, &Network::downloadComplete, this, &NativeMsgIface::onDownloadComplete);
  connect(models_, &ModelManager::error, this,
          [](QString message) { qDebug() << "Error from model manager:" << message; });
  // The signal is emitted on the reader thread. The queued connection moves the work to the thread
  // this object lives in, in the order read, so that thread must run an event loop.
  connect(this, &NativeMsgIface::emitJson, this, &NativeMsgIface::processJson, Qt::QueuedConnection);
}

NativeMsgIface::~NativeMsgIface() {
  // The join returns only once input has ended or failed and the count of pending requests is
  // zero. Queued requests need the event loop to be answered, so destroy this object after
  // finished.
  if (reader_.joinable()) reader_.join();
  // The models came from the backend, so this reference to them goes while the backend is still
  // held.
  loaded_.reset();
  ownCore_.reset();
  backend_.reset();  // finishes the replies its workers are writing
}

// Returns at once. Call it once: assigning to reader_ while it is joinable would end the process
// through std::terminate.
void NativeMsgIface::run() {
  // Streams on this platform have no text mode; nothing to switch.
  reader_ = std::thread(&NativeMsgIface::readLoop, this);
}

void NativeMsgIface::readLoop() {
  for (;;) {
    QByteArray body;
    std::int32_t length = 0;
    const FrameStatus status = readFrame(std::cin, body, length);
    if (status == FrameStatus::End) break;
    // A bad frame ends the reading but not the replies: messages read before it are still waited
    // for below.
    if (status != FrameStatus::Message) {
      std::cerr << framingFailureText(status, length).toStdString() << std::endl;
      break;
    }
    // Counted before the emit, since the Qt thread may answer before emit returns; counted
    // afterwards, the number could drop to -1 first.
    ++pendingRequests;
    emit emitJson(body);
  }
  std::unique_lock<std::mutex> lock(pendingMutex_);
  pendingCondition_.wait(lock, [this] { return pendingRequests.load() == 0; });
  emit finished();
}

// Input that does not parse arrives as a further alternative carrying its error text, and is
// answered like other requests so that its count falls too.
void NativeMsgIface::processJson(QByteArray input) {
  std::visit(
      [this](auto&& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, TranslationRequest>)
          handleTranslationRequest(std::move(request));
        else if constexpr (std::is_same_v<T, ListRequest>)
          handleListRequest(request);
        else if constexpr (std::is_same_v<T, DownloadRequest>)
          handleDownloadRequest(request);
        else
          sendError(request, request.error);
      },
      parseJsonInput(input));
}

// Runs on the Qt thread and on backend threads. The frame is built before the lock is taken; the
// write and the flush share one hold of it, and without the flush a short reply could sit in the
// buffer while the browser waits.
void NativeMsgIface::writeMessage(const QJsonDocument& message) {
  const QByteArray frame = replyFrame(message.object());
  std::lock_guard<std::mutex> lock(outputMutex_);
  std::cout.write(frame.constData(), frame.size());
  std::cout.flush();
}

// The count falls only after the reply is out, so the host cannot end while one is unwritten.
void NativeMsgIface::release() {
  // The lock is needed although the count is atomic: without it the count could reach zero between
  // the reader's check and its sleep, and the notification would be lost.
  std::lock_guard<std::mutex> lock(pendingMutex_);
  --pendingRequests;
  pendingCondition_.notify_all();
}

void NativeMsgIface::sendSuccess(const Request& request, const QJsonValue& data) {
  writeMessage(QJsonDocument(successReply(request, data)));
  release();
}

void NativeMsgIface::sendError(const Request& request, const QString& error) {
  writeMessage(QJsonDocument(errorReply(request, error)));
  release();
}

// Progress only: it does not call release, as the request still has its final reply to come.
void NativeMsgIface::sendUpdate(const Request& request, const QJsonObject& data) {
  writeMessage(QJsonDocument(updateReply(request, data)));
}

void NativeMsgIface::handleTranslationRequest(TranslationRequest request) {
  if (!findModels(request)) return sendError(request, "Could not find the necessary translation models.");
  try {
    if (!loadModels(request)) return sendError(request, "Failed to load the necessary translation models.");
  } catch (const std::exception& e) {
    // A damaged model or an engine that cannot load it: answered, and the host goes on.
    return sendError(request, QString::fromUtf8(e.what()));
  }
  TranslateOptions options;
  options.html = request.html;
  // Copies just the Request part, which is enough to address the reply, so the callback does not
  // hold the text.
  const Request id = request;
  // The callback keeps its own reference to the counter, because a later load puts another one in
  // inFlight_. The add must precede the call to the backend, which may answer before it returns.
  std::shared_ptr<InFlight> inFlight = inFlight_;
  inFlight->add();
  auto done = [this, id, inFlight](TranslateResult result) {
    if (result.error)
      sendError(id, QString::fromStdString(*result.error));
    else
      sendSuccess(id, QJsonObject{{"target", QJsonObject{{"text", QString::fromStdString(result.target)}}}});
    inFlight->done();
  };
  try {
    std::string text = request.text.toStdString();
    if (const auto* single = std::get_if<LoadedModel>(&*loaded_))
      backend_->translate(single->model, std::move(text), options, done);
    else {
      const auto& pair = std::get<LoadedPivotPair>(*loaded_);
      backend_->pivot(pair.first, pair.second, std::move(text), options, done);
    }
  } catch (const std::exception& e) {
    sendError(request, QString::fromUtf8(e.what()));
    inFlight->done();  // refused before anything was queued: `done` never runs
  }
}

// Fills in the model ids when the request names none. A direct model wins; otherwise, for de to
// fr, the pair found through en puts its first id in model and its second in pivot.
bool NativeMsgIface::findModels(TranslationRequest& request) {
  if (!request.model.isEmpty()) return true;
  if (std::optional<Model> direct = models_->findDirectModel(request.src, request.trg)) {
    request.model = direct->id();
    return true;
  }
  if (auto pair = models_->findPivotPair(request.src, request.trg, "en")) {
    request.model = pair->first.id();
    request.pivot = pair->second.id();
    return true;
  }
  return false;
}

bool NativeMsgIface::loadModels(const TranslationRequest& request) {
  // Both ids must match for reuse: with A loaded alone, a request for A with pivot B goes on to
  // load a pair.
  if (loaded_) {
    if (const auto* single = std::get_if<LoadedModel>(&*loaded_)) {
      if (single->id == request.model && request.pivot.isEmpty()) return true;
    } else {
      const auto& pair = std::get<LoadedPivotPair>(*loaded_);
      if (pair.firstId == request.model && pair.secondId == request.pivot) return true;
    }
  }
  if (request.model.isEmpty()) return false;
  auto installed = [this](const QString& id) {
    std::optional<Model> model = models_->getModel(id);
    // A model can be known without being installed, in which case its path is empty; it counts as
    // absent here.
    if (model && model->path.isEmpty()) model.reset();
    return model;
  };
  const std::optional<Model> first = installed(request.model);
  if (!first) return false;
  std::optional<Model> second;
  if (!request.pivot.isEmpty()) {
    second = installed(request.pivot);
    if (!second) return false;
  }
  // The model before the loaded one goes once its last translation is answered; until then a
  // new load would make a third copy that queued work keeps alive (a burst of requests switching
  // at each one would hold as many as it has switches).
  if (replacedInFlight_) replacedInFlight_->waitUntilIdle();
  // Everything is loaded before loaded_ is assigned, so an exception from either load leaves the
  // earlier model and its counters in place.
  if (second) {
    auto a = makeModel(*first);
    auto b = makeModel(*second);
    loaded_ = LoadedPivotPair{first->id(), second->id(), std::move(a), std::move(b)};
  } else {
    loaded_ = LoadedModel{first->id(), makeModel(*first)};
  }
  // Going from A to B moves A's counter here and gives B a new one; a later switch to C then waits
  // for A's translations, not B's. After the first load this is null, so the second load waits for
  // nothing.
  replacedInFlight_ = std::exchange(inFlight_, std::make_shared<InFlight>());
  return true;
}

std::shared_ptr<LoadedTranslationModel> NativeMsgIface::makeModel(const Model& model) {
  return backend_->load(model.path, settings_->translationSettings());
}

// Runs the handler again once the repositories have answered. The re-run never defers again, so
// a fetch that brings nothing (no repository, all failing) still ends in a reply.
template <typename R, typename Handler> void NativeMsgIface::fetchThenRetry(const R& request, Handler handler) {
  // The lambda needs the handle that connect returns only after the lambda has been built, so both
  // share it through this pointer.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(models_, &ModelManager::fetchedRemoteModels, this, [this, connection, request, handler] {
    // Makes the slot run once. Left connected, it would answer the same request again at the next
    // fetch and lower the count twice.
    disconnect(*connection);
    (this->*handler)(request, true);
  });
  models_->fetchRemoteModels(QVariant());
}

void NativeMsgIface::handleListRequest(const ListRequest& request, bool fetched) {
  if (request.includeRemote && models_->getRemoteModels().isEmpty() && !fetched)
    return fetchThenRetry(request, &NativeMsgIface::handleListRequest);
  QJsonArray list;
  for (const Model& model : models_->getInstalledModels()) list.append(modelToJson(model));
  if (request.includeRemote)
    for (const Model& model : models_->getNewModels()) list.append(modelToJson(model));
  sendSuccess(request, list);
}

void NativeMsgIface::handleDownloadRequest(const DownloadRequest& request, bool fetched) {
  if (models_->getRemoteModels().isEmpty() && !fetched)
    return fetchThenRetry(request, &NativeMsgIface::handleDownloadRequest);
  const std::optional<Model> model = models_->getModel(request.modelID);
  if (!model) return sendError(request, "Model not found");
  if (!model->path.isEmpty()) return sendSuccess(request, QJsonObject{{"modelID", model->id()}});
  // The request travels with the download as extra data, which is how onDownloadComplete and
  // onNetworkError know whom to answer.
  QNetworkReply* reply =
      network_->fetchToFile(QUrl(model->url, QUrl::TolerantMode), model->checksum, QVariant::fromValue(request));
  if (!reply) return;  // the client has already reported why, with the request, to onNetworkError
  const Model target = *model;
  connect(reply, &QNetworkReply::downloadProgress, this, [this, request, target](qint64 read, qint64 size) {
    sendUpdate(request, QJsonObject{{"id", target.id()}, {"url", target.url}, {"read", read}, {"size", size}});
  });
}

void NativeMsgIface::onDownloadComplete(QFile* file, QString filename, QVariant extradata) {
  if (extradata.userType() != qMetaTypeId<DownloadRequest>())
    ABORT("Model download completed without DownloadRequest data");
  const DownloadRequest request = extradata.value<DownloadRequest>();
  const std::optional<Model> offered = models_->getModel(request.modelID);
  QString failure;
  // The lambda writes to a local variable, so it must be disconnected before this function
  // returns. If several errors arrive, the last one is reported.
  auto collect = connect(models_, &ModelManager::error, this, [&failure](QString message) { failure = message; });
  const std::optional<Model> installed =
      models_->installPackage(file, offered ? downloadOrigin(*offered) : ModelMeta{}, filename);
  disconnect(collect);
  if (installed) return sendSuccess(request, modelToJson(*installed));
  sendError(request, failure.isEmpty() ? QString("The downloaded model could not be installed.") : failure);
}

void NativeMsgIface::onNetworkError(QString message, QVariant extradata) {
  // The stored type id is matched exactly, so a DownloadRequest would not pass the Request test
  // below and needs its own.
  if (extradata.userType() == qMetaTypeId<DownloadRequest>())
    return sendError(extradata.value<DownloadRequest>(), message);
  if (extradata.userType() == qMetaTypeId<Request>()) return sendError(extradata.value<Request>(), message);
  qDebug() << "Network error without request data:" << message;
}
