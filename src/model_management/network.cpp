/*
 * Sends GET requests and streams downloads into files while hashing them. Both fetchToFile
 * overloads end in get(), which gives each reply an idle timer; the outcome of a download is then
 * settled in one finished handler, which emits downloadComplete only for a matching hash. State
 * that belongs to a single transfer, such as a time-out or a failed write, travels as a dynamic
 * property on its reply, where the handlers and the static helpers can read it.
 */
#include "model_management/network.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QTemporaryFile>
#include <QTimer>
#include <memory>

namespace {
const char* const kTimedOut = "quillmereTimedOut";

}  // namespace

Network::Network(QObject* parent) : QObject(parent), manager(new QNetworkAccessManager(this)) {
  // Package hosts answer with redirects to their storage; follow them, but never from HTTPS to HTTP.
  manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

// Deleting a child takes it off its parent's list, so the QObject destructor does not delete the
// manager a second time.
Network::~Network() { delete manager; }

bool Network::timedOut(const QNetworkReply* reply) { return reply->property(kTimedOut).toBool(); }

QString Network::errorText(const QNetworkReply* reply) {
  if (timedOut(reply)) return tr("No data arrived for %1 seconds; the transfer was given up.")
                                .arg(reply->property("quillmereTimeoutSeconds").toDouble());
  return reply->errorString();
}

QNetworkReply* Network::get(QNetworkRequest request) {
  const QString agent = QString("%1/%2").arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion());
  request.setRawHeader("User-Agent", agent.toUtf8());
  QNetworkReply* reply = manager->get(request);

  // Our own idle timer rather than the manager's: the manager's time-out finishes the reply as
  // cancelled, which a download cannot tell apart from an abort by its caller.
  auto* idle = new QTimer(reply);
  idle->setSingleShot(true);
  idle->setInterval(timeoutMs_);
  // Kept per reply, because setTransferTimeout may change the member while this transfer runs; the
  // default 10000 ms is reported as 10 seconds.
  reply->setProperty("quillmereTimeoutSeconds", timeoutMs_ / 1000.0);
  auto restart = [idle] { idle->start(); };
  connect(reply, &QNetworkReply::downloadProgress, idle, restart);
  connect(reply, &QNetworkReply::uploadProgress, idle, restart);
  connect(reply, &QNetworkReply::metaDataChanged, idle, restart);
  connect(reply, &QNetworkReply::finished, idle, &QTimer::stop);
  connect(idle, &QTimer::timeout, reply, [reply] {
    // Must come before abort(), which emits finished at once: handlers tell a time-out from a
    // caller's abort by this property.
    reply->setProperty(kTimedOut, true);
    reply->abort();
  });
  idle->start();
  return reply;
}

QNetworkReply* Network::fetchToFile(const QUrl& url, const QByteArray& sha256, const QVariant& extradata) {
  auto* file = new QTemporaryFile();
  QNetworkReply* reply = fetchToFile(url, file, sha256, extradata);
  if (!reply) {
    delete file;
    return nullptr;
  }
  // The file now dies with the reply, which is scheduled for deletion once it finishes. A receiver
  // of downloadComplete has to be done with the file, or take it over, before that.
  file->setParent(reply);
  return reply;
}

// The file stays the caller's and must outlive the transfer, since the handlers keep the bare
// pointer.
QNetworkReply* Network::fetchToFile(const QUrl& url, QFile* file, const QByteArray& sha256, const QVariant& extradata) {
  // Every download is a model package; one without a whole digest cannot be checked, so it is
  // refused rather than installed unchecked.
  if (sha256.size() != QCryptographicHash::hashLength(QCryptographicHash::Sha256)) {
    emit error(tr("The download of %1 was refused: no valid SHA-256 hash was given for it.").arg(url.toString()),
               extradata);
    return nullptr;
  }
  if (!file->open(QIODevice::ReadWrite)) {
    emit error(tr("Cannot open file for downloading."), extradata);
    return nullptr;
  }
  QNetworkReply* reply = get(QNetworkRequest(url));
  auto hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);

  auto take = [this, reply, file, hash, extradata] {
    const QByteArray data = reply->readAll();
    if (data.isEmpty()) return;
    if (file->write(data) == -1) {
      emit error(tr("An error occurred while writing the downloaded data to disk: %1").arg(file->errorString()),
                 extradata);
      // Set before abort(), whose finished signal runs the handler below immediately; without the
      // mark it could not know that the error was already reported.
      reply->setProperty("quillmereWriteFailed", true);
      reply->abort();
    }
    hash->addData(data);
  };
  connect(reply, &QNetworkReply::readyRead, this, take);

  connect(reply, &QNetworkReply::finished, this, [this, reply, file, hash, sha256, url, extradata, take] {
    reply->deleteLater();
    if (reply->error() == QNetworkReply::NoError) take();  // bytes that arrived without their own readyRead
    if (reply->property("quillmereWriteFailed").toBool()) return;  // already reported
    if (reply->error() == QNetworkReply::NoError) {
      // Flushing brings out write errors still hidden in the buffer, and the seek lets the
      // receiver read from the start.
      if (!file->flush() || !file->seek(0)) {
        emit error(tr("An error occurred while writing the downloaded data to disk: %1").arg(file->errorString()),
                   extradata);
        return;
      }
      // The hash was built from the bytes as they arrived, so the file is not read again.
      const QByteArray actual = hash->result();
      if (actual != sha256) {
        emit error(tr("The cryptographic hash of %1 does not match the provided hash.\nExpected: %2\nActual: %3\nFile "
                      "size: %4")
                       .arg(url.toString(), QString::fromLatin1(sha256.toHex()), QString::fromLatin1(actual.toHex()))
                       .arg(file->size()),
                   extradata);
        return;
      }
      // The name comes from the reply's URL, which after redirects is the final one and may differ
      // from the URL asked for.
      emit downloadComplete(file, reply->url().fileName(QUrl::FullyDecoded), extradata);
      return;
    }
    if (reply->error() == QNetworkReply::OperationCanceledError && !timedOut(reply)) return;  // the caller's abort
    emit error(tr("An error occurred while downloading %1: %2").arg(url.toString(), errorText(reply)), extradata);
  });

  // The signal does not say which download it belongs to, and max is -1 while the size is unknown.
  connect(reply, &QNetworkReply::downloadProgress, this, &Network::progressBar);
  return reply;
}
