#include "host_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <cstring>
#include <future>
#include <memory>

#include "async_service.h"
#include "memory_bundle.h"
#include "service_options.h"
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
    EXPECT_LE(length, 1024u * 1024u) << "a frame the browser would drop";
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

void copyReferenceModel(const QString& folder) {
  const QDir committed(testsupport::sourceDir() + "/tools/reference/models/en-de");
  const QString dir = testsupport::dataDirectory() + "/" + folder;
  QDir().mkpath(dir);
  for (const QString& name : committed.entryList(QDir::Files)) {
    if (name == "model_info.json") continue;
    QFile::remove(dir + "/" + name);
    ASSERT_TRUE(QFile::copy(committed.filePath(name), dir + "/" + name)) << name.toStdString();
  }
}

std::string referenceTranslation(const std::string& text) {
  namespace kestrune = valtren::kestrune;
  const std::string dir = (testsupport::sourceDir() + "/tools/reference/models/en-de").toStdString();
  auto options = kestrune::readServiceOptionsFile(dir + "/config.kwantmul8bitalpha.yml");
  auto model = std::make_shared<kestrune::TranslationModel>(options, kestrune::getModelMemoryBundleFromConfig(options), 1);
  std::promise<std::string> out;
  {
    kestrune::AsyncService service({1, 0, "off"});
    service.translate(model, std::string(text), [&](kestrune::Response&& r) { out.set_value(r.target.text()); }, {});
  }
  return out.get_future().get();
}

}  // namespace hosttest
