#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <string>

namespace hosttest {

QByteArray frame(const QByteArray& body);
QByteArray prefix(qint32 length);
QByteArray message(int id, const char* command, const QJsonObject& data);

struct HostRun {
  QList<QJsonObject> replies;  // in the order written
  QByteArray trailing;         // bytes after the last whole frame: must stay empty
  QString err;
  int code = -1;
};

// Starts the program, writes `input`, closes its standard input and reads every frame it writes.
HostRun runHost(const QByteArray& input, const QString& program, const QStringList& arguments);

// The replies to a run whose host is still alive after the last of them, and the host's peak
// resident size (VmHWM) read at that moment, in KiB; -1 when it could not be read.
struct HostPeak {
  QList<QJsonObject> replies;
  qint64 peakKiB = -1;
  QString err;
};

// Starts the program with `environment` added to the test's own, writes `input`, reads `replies`
// frames and then the host's peak resident size, before closing its standard input.
HostPeak runHostForPeak(const QByteArray& input, int replies, const QString& program, const QStringList& arguments,
                        const QStringList& environment);

// Writes a model_info.json for an installed model in the data directory.
void installFakeModel(const QString& folder, const QString& shortName, const QString& src, const QString& trg);

// Copies every committed demo model (tools/reference/demo/*) into a model folder of its own name;
// returns their ids, as the host knows hand-installed models.
QStringList installDemoModels();

// Copies the committed en-de model's files, all but its model_info.json, into a model folder.
void copyReferenceModel(const QString& folder);

// The committed en-de model's translation of `text`, from the service alone.
std::string referenceTranslation(const std::string& text);

}  // namespace hosttest
