/*
 * Runs a host program as a child process, feeds it length-prefixed JSON messages and collects its
 * replies, and fills the test data directory with models. Both runners pass the child's output
 * through takeFrames, which keeps an incomplete frame for the next read. One runner closes the
 * input and waits for the host to end; the other holds the input open until the replies are in, so
 * that memory can be read from a live process. A reference translation made in this process gives
 * tests a text to compare with.
 */
#include "host_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstring>
#include <future>
#include <memory>

#include "async_service.h"
#include "files/tests/test_support.h"
#include "memory_bundle.h"
#include "service_options.h"

namespace hosttest {

// The length goes out in the machine's own byte order. QByteArray copies the four bytes, so
// pointing at the parameter is fine.
QByteArray prefix(qint32 length) { return QByteArray(reinterpret_cast<const char*>(&length), 4); }

QByteArray frame(const QByteArray& body) { return prefix(body.size()) + body; }

QByteArray message(int id, const char* command, const QJsonObject& data) {
  return frame(QJsonDocument(QJsonObject{{"id", id}, {"command", command}, {"data", data}}).toJson());
}

namespace {
// Takes the whole frames from the start of `out` into `replies`, leaving a cut last one.
void takeFrames(QByteArray& out, QList<QJsonObject>& replies) {
  int at = 0;
  while (out.size() - at >= 4) {
    quint32 length = 0;
    std::memcpy(&length, out.constData() + at, 4);
    // With 12 bytes left and a length of 10, only 8 body bytes have arrived, so the frame waits.
    // Comparing as qint64 keeps a huge length from turning negative.
    if (out.size() - at - 4 < qint64(length)) break;
    EXPECT_LE(length, 1024u * 1024u) << "a frame the browser would drop";
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(out.mid(at + 4, int(length)), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out.mid(at + 4, 200).toStdString();
    replies << doc.object();
    at += 4 + int(length);
  }
  // Whole frames are removed in one go after the loop, since `at` counts from the old start of the
  // buffer.
  out.remove(0, at);
}

// VmHWM of a running process, in KiB.
qint64 peakResidentKiB(qint64 pid) {
  // Gives -1 when the file cannot be opened or has no such line, which callers can tell from a
  // real peak.
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}
}  // namespace

HostRun runHost(const QByteArray& input, const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  EXPECT_TRUE(process.waitForStarted(10000));
  process.write(input);
  // The channel closes once the written data has gone out, and the host then sees the end of its
  // input.
  process.closeWriteChannel();
  const bool ended = process.waitForFinished(60000);
  EXPECT_TRUE(ended) << "the host did not end after its input did";
  if (!ended) process.kill();
  HostRun run;
  run.code = process.exitCode();
  run.err = QString::fromUtf8(process.readAllStandardError());
  QByteArray out = process.readAllStandardOutput();
  takeFrames(out, run.replies);
  // Whatever takeFrames left is an incomplete frame; it is empty when the output ended on a frame
  // boundary.
  run.trailing = out;
  return run;
}

HostPeak runHostForPeak(const QByteArray& input, int replies, const QString& program, const QStringList& arguments,
                        const QStringList& environment) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Splits at the first "=" only, so "A=b=1" sets A to "b=1".
  for (const QString& entry : environment) env.insert(entry.section('=', 0, 0), entry.section('=', 1));
  process.setProcessEnvironment(env);
  process.start(program, arguments);
  HostPeak run;
  EXPECT_TRUE(process.waitForStarted(10000));
  process.write(input);
  QByteArray out;
  QElapsedTimer clock;
  clock.start();
  // Ends on enough replies, a stopped host or 240 seconds. The one-second wait below lets the last
  // two be checked even when no output comes.
  while (run.replies.size() < replies && process.state() == QProcess::Running && clock.elapsed() < 240000) {
    process.waitForReadyRead(1000);
    out += process.readAllStandardOutput();
    takeFrames(out, run.replies);
  }
  EXPECT_EQ(run.replies.size(), replies) << "replies before the host ended or the time ran out";
  // Must come before the input is closed: a process that has ended no longer reports its peak.
  run.peakKiB = peakResidentKiB(process.processId());
  process.closeWriteChannel();
  if (!process.waitForFinished(60000)) process.kill();
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

void installFakeModel(const QString& folder, const QString& shortName, const QString& src, const QString& trg) {
  const QString dir = testsupport::dataDirectory() + "/" + folder;
  QDir().mkpath(dir);
  QFile info(dir + "/model_info.json");
  // A failed assertion returns from this helper only, and the calling test goes on unless it
  // checks for it.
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

QStringList installDemoModels() {
  const QDir demo(testsupport::sourceDir() + "/tools/reference/demo");
  QStringList ids;
  for (const QString& name : demo.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QDir committed(demo.filePath(name));
    const QString dir = testsupport::dataDirectory() + "/" + name;
    QDir().mkpath(dir);
    // QFile::copy does not overwrite, so installing twice into the same data directory fails this
    // check.
    for (const QString& file : committed.entryList(QDir::Files))
      EXPECT_TRUE(QFile::copy(committed.filePath(file), dir + "/" + file)) << file.toStdString();
    QFile info(committed.filePath("model_info.json"));
    EXPECT_TRUE(info.open(QIODevice::ReadOnly));
    // The id is the short name with "0" added, so "abc" gives "abc0". Ids follow the order of the
    // folder listing.
    ids << QJsonDocument::fromJson(info.readAll()).object().value("shortName").toString() + "0";
  }
  return ids;
}

void copyReferenceModel(const QString& folder) {
  const QDir committed(testsupport::sourceDir() + "/tools/reference/models/en-de");
  const QString dir = testsupport::dataDirectory() + "/" + folder;
  QDir().mkpath(dir);
  for (const QString& name : committed.entryList(QDir::Files)) {
    // The folder keeps its own model_info.json, so a model set up by installFakeModel can get real
    // model files under its existing names.
    if (name == "model_info.json") continue;
    // Clears an earlier copy, because QFile::copy refuses an existing target.
    QFile::remove(dir + "/" + name);
    ASSERT_TRUE(QFile::copy(committed.filePath(name), dir + "/" + name)) << name.toStdString();
  }
}

std::string referenceTranslation(const std::string& text) {
  namespace kestrune = valtren::kestrune;
  const std::string dir = (testsupport::sourceDir() + "/tools/reference/models/en-de").toStdString();
  auto options = kestrune::readServiceOptionsFile(dir + "/config.kwantmul8bitalpha.yml");
  auto model =
      std::make_shared<kestrune::TranslationModel>(options, kestrune::getModelMemoryBundleFromConfig(options), 1);
  // Declared outside the service's block because the callback holds a reference to it, so it must
  // outlive the service.
  std::promise<std::string> out;
  {
    kestrune::AsyncService service({1, 0, "off"});
    service.translate(model, std::string(text), [&](kestrune::Response&& r) { out.set_value(r.target.text()); }, {});
  }
  return out.get_future().get();
}

}  // namespace hosttest
