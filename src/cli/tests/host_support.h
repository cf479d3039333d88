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

// Writes a model_info.json for an installed model in the data directory.
void installFakeModel(const QString& folder, const QString& shortName, const QString& src, const QString& trg);

// Copies the committed en-de model's files, all but its model_info.json, into a model folder.
void copyReferenceModel(const QString& folder);

// The committed en-de model's translation of `text`, from the service alone.
std::string referenceTranslation(const std::string& text);

}  // namespace hosttest
