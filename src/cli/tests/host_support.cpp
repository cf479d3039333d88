#include "host_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <cstring>

#include "test_support.h"

namespace hosttest {

QByteArray prefix(qint32 length) { return QByteArray(reinterpret_cast<const char*>(&length), 4); }

QByteArray frame(const QByteArray& body) { return prefix(body.size()) + body; }

QByteArray message(int id, const char* command, const QJsonObject& data) {
  return frame(QJsonDocument(QJsonObject{{"id", id}, {"command", command}, {"data", data}}).toJson());
}

HostRun runHost(const QByteArray& input, const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  EXPECT_TRUE(process.waitForStarted(10000));
  process.write(input);
  process.closeWriteChannel();
  const bool ended = process.waitForFinished(60000);
  EXPECT_TRUE(ended) << "the host did not end after its input did";
  if (!ended) process.kill();
  HostRun run;
  run.code = process.exitCode();
  run.err = QString::fromUtf8(process.readAllStandardError());
  const QByteArray out = process.readAllStandardOutput();
  int at = 0;
  while (out.size() - at >= 4) {
    quint32 length = 0;
    std::memcpy(&length, out.constData() + at, 4);
    if (out.size() - at - 4 < qint64(length)) break;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(out.mid(at + 4, int(length)), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out.mid(at + 4, 200).toStdString();
    run.replies << doc.object();
    at += 4 + int(length);
  }
  run.trailing = out.mid(at);
  return run;
}

void installFakeModel(const QString& folder, const QString& shortName, const QString& src, const QString& trg) {
  const QString dir = testsupport::dataDirectory() + "/" + folder;
  QDir().mkpath(dir);
  QFile info(dir + "/model_info.json");
  ASSERT_TRUE(info.open(QIODevice::WriteOnly | QIODevice::Truncate));
  info.write(QJsonDocument(QJsonObject{{"shortName", shortName},
                                       {"modelName", shortName},
                                       {"src", src},
                                       {"trg", trg},
                                       {"srcTags", QJsonObject{{src, src}}},
                                       {"trgTag", trg},
                                       {"type", "base"},
                                       {"version", 1},
                                       {"API", 1}})
                 .toJson());
}

}  // namespace hosttest
