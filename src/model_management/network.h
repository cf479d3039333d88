#pragma once

#include <QByteArray>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>
#include <QVariant>

class QNetworkAccessManager;

// The program's HTTP(S) client: plain GETs with its User-Agent, and downloads into files with the
// SHA-256 of the received bytes checked against the model list's.
class Network : public QObject {
  Q_OBJECT
public:
  explicit Network(QObject* parent = nullptr);
  ~Network() override;

  // The caller owns the reply. A transfer that moves no data for transferTimeout() ms is aborted
  // and its reply finishes with timedOut() true.
  QNetworkReply* get(QNetworkRequest request);

  // Downloads into a new temporary file that becomes the reply's child. Returns null, after
  // `error`, when the download did not start.
  QNetworkReply* fetchToFile(const QUrl& url, const QByteArray& sha256, const QVariant& extradata = QVariant());
  QNetworkReply* fetchToFile(const QUrl& url, QFile* file, const QByteArray& sha256,
                             const QVariant& extradata = QVariant());

  void setTransferTimeout(int milliseconds) { timeoutMs_ = milliseconds; }
  int transferTimeout() const { return timeoutMs_; }
  static bool timedOut(const QNetworkReply* reply);
  // The reply's error text, or the time-out's own when the client gave up waiting.
  static QString errorText(const QNetworkReply* reply);

signals:
  void downloadComplete(QFile* file, QString filename, QVariant extradata = QVariant());
  void progressBar(qint64 ist, qint64 max);
  void error(QString err, QVariant extradata = QVariant());

private:
  QNetworkAccessManager* manager;
  int timeoutMs_ = 10000;
};
