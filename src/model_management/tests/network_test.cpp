/*
 * Drives the downloader and the model manager against a local server, from fetching a list through
 * checked downloads to install, update and removal. The fixture builds a served tree in the
 * sandbox and holds the settings through which repositories reach a manager. A list contains the
 * server's own addresses, so it is written only once the server is running. Results arrive as
 * signals: spies are set up before the event loop can deliver them, and the waits run that loop.
 * The write-failure, abort and user agent tests use the downloader directly, without a manager.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include "files/tests/test_support.h"
#include "model_management/model_manager.h"
#include "model_management/network.h"
#include "settings/settings.h"

namespace {
using testsupport::dataDirectory;
using testsupport::sandbox;
using testsupport::Server;

// A file that cannot be opened is recorded as a failure but does not stop the test; the caller
// then gets an empty array. The fatal ASSERT macros cannot be used in a function that returns a
// value.
QByteArray fileBytes(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return f.readAll();
}

// Creates missing parent directories and replaces earlier content, so a list can be written again
// for another server. A failed ASSERT leaves only this helper, not the test that called it.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Returns the 32 raw bytes, the form the downloader takes; lists and messages need toHex on top.
QByteArray sha256(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// A served tree: two versions of one model package and the lists that name them.
class NetworkTest : public testsupport::AppTest {
protected:
  // Both packages have the same file name and differ in version and directory, so one can serve as
  // an update of the other. The two bad lists cover different failures: text that does not parse,
  // and valid JSON without a "models" key.
  void SetUp() override {
    AppTest::SetUp();
    root_ = sandbox() + "/www";
    const QString v1 = testsupport::modelCopy(sandbox() + "/src1", "tiny", {});
    const QString v2 = testsupport::modelCopy(sandbox() + "/src2", "tiny", {{"version", 2}});
    v1Package_ = testsupport::package(v1, root_ + "/v1");
    v2Package_ = testsupport::package(v2, root_ + "/v2");
    writeFile(root_ + "/bad.json", "this is not json");
    writeFile(root_ + "/nomodels.json", R"({"other": []})");
  }

  // The list served at /models.json, offering version 2 at `base`.
  void writeList(const QString& base) {
    // The checksum is computed from the package actually served, so a download of this entry
    // passes the hash check. base must end with a slash, because paths are appended to it
    // directly.
    QJsonObject entry{{"shortName", "en-de-random"}, {"modelName", "random"}, {"src", "English"},
                      {"trg", "German"}, {"type", "test"}, {"version", 2}, {"API", 1},
                      {"url", base + "v2/en-de-random.tar.gz"},
                      {"checksum", QString::fromLatin1(sha256(fileBytes(v2Package_)).toHex())}};
    // An element without a shortName, placed beside a good one, to show that it is skipped without
    // costing the rest of the list.
    QJsonObject broken{{"modelName", "no short name"}, {"url", base + "x.tar.gz"}};
    writeFile(root_ + "/models.json", QJsonDocument(QJsonObject{{"models", QJsonArray{entry, broken}}}).toJson());
  }

  // Replaces the whole setting, so repositories from an earlier call are gone. Each address
  // doubles as key and name.
  void useRepositories(const QStringList& urls) {
    QSettingsMap map;
    for (const QString& url : urls) map.insert(url, Quillmere::Repository{url, url, false});
    settings_.newrepos.setValue(map);
  }

  // Downloads one package and installs it the way the front ends do; returns what was installed.
  std::optional<Model> downloadAndInstall(ModelManager& manager, const QString& url, const QByteArray& hash,
                                          const QString& repositoryUrl, QStringList* errors = nullptr) {
    Network* network = manager.getNetwork();
    std::optional<Model> installed;
    QStringList seen;
    // Connected before the spy on the same signal, and Qt calls slots in connection order, so
    // installed is already set once the spy has counted the download. The file is installed inside
    // the handler, while the signal is being delivered.
    auto done = QObject::connect(network, &Network::downloadComplete, [&](QFile* file, QString name, QVariant) {
      ModelMeta meta;
      meta.modelUrl = url;
      meta.repositoryUrl = repositoryUrl;
      meta.installedOn = QDateTime::currentDateTimeUtc();
      installed = manager.installPackage(file, meta, name);
    });
    QSignalSpy complete(network, &Network::downloadComplete);
    QSignalSpy failed(network, &Network::error);
    QSignalSpy progress(network, &Network::progressBar);
    // A null reply skips the waiting below, so a refusal of that kind has to be reported during
    // this call; the spies above are made first in order to catch it.
    QNetworkReply* reply = network->fetchToFile(QUrl(url), hash, QVariant("dl"));
    if (reply) {
      // Waits in steps of 100 ms, for about 10 seconds at most, because either signal may end the
      // download. An error does not wake the wait on complete, so it is noticed at the end of the
      // current step.
      for (int i = 0; i < 100 && complete.isEmpty() && failed.isEmpty(); ++i) complete.wait(100);
      if (!complete.isEmpty()) {
        EXPECT_FALSE(progress.isEmpty());
        const QList<QVariant> last = progress.last();
        // Only an address ending in the v1 path is measured against the old package; the
        // redirected v2 address falls to the other branch. The last progress report must show
        // received equal to total and to the file's size.
        EXPECT_EQ(last[0].toLongLong(), QFileInfo(url.endsWith("v1/en-de-random.tar.gz") ? v1Package_ : v2Package_).size());
        EXPECT_EQ(last[0].toLongLong(), last[1].toLongLong());
        EXPECT_EQ(complete[0][2].toString(), "dl");
      }
    }
    for (const QList<QVariant>& e : failed) {
      seen << e[0].toString();
      EXPECT_EQ(e[1].toString(), "dl");
    }
    // The lambda holds references to locals of this function, and the network object outlives the
    // call, so the connection must go before returning.
    QObject::disconnect(done);
    // A caller that passes no list expects success, so an error then fails the test here.
    if (errors) *errors = seen;
    else EXPECT_TRUE(seen.isEmpty()) << seen.join('\n').toStdString();
    return installed;
  }

  // The list, update, install and removal road against one server.
  void fullRoad(const Server& server) {
    const QString repo = server.url("models.json");
    writeList(server.url(""));
    useRepositories({repo});
    ModelManager manager(nullptr, &settings_);
    QSignalSpy fetched(&manager, &ModelManager::fetchedRemoteModels);
    QSignalSpy errors(&manager, &ModelManager::error);
    manager.fetchRemoteModels(QVariant("list"));
    // The reply can only arrive through the event loop, so the manager is still fetching at this
    // point and the wait below cannot miss the signal.
    ASSERT_TRUE(manager.isFetching());
    ASSERT_TRUE(fetched.wait(20000));
    EXPECT_EQ(fetched[0][0].toString(), "list");
    // value() returns a default for an index out of range, so building the message is fine when
    // the spy is empty.
    EXPECT_TRUE(errors.isEmpty()) << errors.value(0).value(0).toString().toStdString();
    ASSERT_EQ(manager.getRemoteModels().size(), 1);  // the broken element is skipped
    const Model remote = manager.getRemoteModels()[0];
    EXPECT_EQ(remote.repositoryUrl, repo);
    EXPECT_EQ(remote.remoteversion, 2);
    EXPECT_EQ(remote.checksum.size(), 32);
    EXPECT_EQ(manager.getNewModels().size(), 1);

    // An older copy from the same repository: it is now an update.
    std::optional<Model> old = downloadAndInstall(manager, server.url("v1/en-de-random.tar.gz"),
                                                  sha256(fileBytes(v1Package_)), repo);
    ASSERT_TRUE(old);
    // The id is made of short name and repository address, not version, which is what lets version
    // 1 be matched to the listed version 2. The model thereby moves from the new list to the
    // updated list.
    EXPECT_EQ(old->id(), remote.id());
    EXPECT_EQ(old->localversion, 1);
    EXPECT_TRUE(manager.getNewModels().isEmpty());
    ASSERT_EQ(manager.getUpdatedModels().size(), 1);
    EXPECT_TRUE(manager.getInstalledModels()[0].outdated());
    EXPECT_EQ(manager.getUpdatedModel(remote.id())->url, remote.url);

    // Installing a copy with the same id replaces the older one: one model remains, now at version
    // 2, and the old directory is gone from disk.
    std::optional<Model> updated = downloadAndInstall(manager, remote.url, remote.checksum, repo);
    ASSERT_TRUE(updated);
    ASSERT_EQ(manager.getInstalledModels().size(), 1);
    EXPECT_EQ(manager.getInstalledModels()[0].localversion, 2);
    EXPECT_EQ(manager.getInstalledModels()[0].modelUrl, remote.url);
    EXPECT_EQ(manager.getInstalledModels()[0].repositoryUrl, repo);
    EXPECT_FALSE(QFileInfo::exists(old->path));
    EXPECT_TRUE(manager.getUpdatedModels().isEmpty());

    // A second manager finds it again with its origin, then removes it.
    ModelManager later(nullptr, &settings_);
    // This manager knows only what is on disk. The matching id shows that the repository address
    // was stored with the model, since the hash in the id depends on it.
    ASSERT_EQ(later.getInstalledModels().size(), 1);
    EXPECT_EQ(later.getInstalledModels()[0].id(), remote.id());
    EXPECT_TRUE(later.deleteInstalledModel(later.getInstalledModels()[0]));
    EXPECT_TRUE(later.getInstalledModels().isEmpty());
    EXPECT_TRUE(QDir(dataDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
  }

  QString root_, v1Package_, v2Package_;
  Settings settings_;
};

TEST_F(NetworkTest, ListInstallUpdateAndRemoveOverHttp) {
  Server server(root_);
  ASSERT_TRUE(server.running());
  fullRoad(server);
}

TEST_F(NetworkTest, ListInstallUpdateAndRemoveOverHttps) {
  // Fails instead of skipping when Qt has no TLS support, so the encrypted road cannot go untested
  // unnoticed.
  ASSERT_TRUE(QSslSocket::supportsSsl());
  const QString cert = sandbox() + "/cert.pem", key = sandbox() + "/key.pem";
  // Makes a self-signed certificate valid for one day. The server is reached by its loopback
  // address, hence the IP entry in subjectAltName; -nodes leaves the key without a passphrase, so
  // nothing has to prompt for one.
  testsupport::run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  Server server(root_, cert, key);
  ASSERT_TRUE(server.running());
  writeList(server.url(""));

  {  // Not trusted yet: the fetch is answered with an error.
    useRepositories({server.url("models.json")});
    ModelManager manager(nullptr, &settings_);
    QSignalSpy fetched(&manager, &ModelManager::fetchedRemoteModels);
    QSignalSpy errors(&manager, &ModelManager::error);
    manager.fetchRemoteModels();
    // A failed fetch still ends with fetchedRemoteModels, so a caller waiting on that signal is
    // not left hanging.
    ASSERT_TRUE(fetched.wait(20000));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0][0].toString().startsWith("Error fetching remote repository: ")) << errors[0][0].toString().toStdString();
    EXPECT_TRUE(manager.getRemoteModels().isEmpty());
  }
  // Trusted for this test process only.
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // A self-signed certificate acts as its own authority. This step has to come after the untrusted
  // block, because the default configuration applies to the whole process and the fetch above
  // would then succeed.
  config.addCaCertificates(cert);
  QSslConfiguration::setDefaultConfiguration(config);
  fullRoad(server);
}

TEST_F(NetworkTest, EveryRepositoryIsAnsweredWhateverItServes) {
  Server server(root_);
  ASSERT_TRUE(server.running());
  writeList(server.url(""));
  // One address for each outcome: an HTTP error, unparsable text, JSON without models, a server
  // that goes silent, and a redirect to the good list.
  const QString missing = server.url("missing.json"), bad = server.url("bad.json"),
                none = server.url("nomodels.json"), stall = server.url("stall"),
                moved = server.url("redirect/models.json");
  useRepositories({missing, bad, none, stall, moved});
  ModelManager manager(nullptr, &settings_);
  // Cuts the silent repository off after 1500 ms, the figure that returns as 1.5 seconds in its
  // message.
  manager.getNetwork()->setTransferTimeout(1500);
  QSignalSpy fetching(&manager, &ModelManager::fetchingRemoteModels);
  QSignalSpy fetched(&manager, &ModelManager::fetchedRemoteModels);
  QSignalSpy errors(&manager, &ModelManager::error);
  manager.fetchRemoteModels(QVariant(1));
  manager.fetchRemoteModels(QVariant(2));  // during the fetch: answered when it ends
  // Loops until both answers are in, since a single wait returns after one signal; the bound is
  // about 20 seconds.
  for (int i = 0; i < 200 && fetched.size() < 2; ++i) fetched.wait(100);
  ASSERT_EQ(fetched.size(), 2);
  EXPECT_EQ(fetched[0][0].toInt(), 1);
  EXPECT_EQ(fetched[1][0].toInt(), 2);
  // One signal for each of the five repositories, so the second call queued its answer without
  // starting requests of its own.
  EXPECT_EQ(fetching.size(), 5);
  EXPECT_FALSE(manager.isFetching());

  QStringList messages;
  for (const QList<QVariant>& e : errors) messages << e[0].toString();
  // Replies finish in no fixed order; sorting keeps the failure output stable, and has() finds a
  // message wherever it stands.
  messages.sort();
  auto has = [&](const QString& start, const QString& part) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const QString& m) { return m.startsWith(start) && m.contains(part); });
  };
  // Five repositories give four errors, because the redirected one succeeds.
  EXPECT_EQ(messages.size(), 4) << messages.join("\n--\n").toStdString();
  EXPECT_TRUE(has("Error fetching remote repository: " + missing + "\nError code: ", "Please double check"));
  EXPECT_TRUE(has("Error fetching remote repository: " + stall + "\nError code: ", "No data arrived for 1.5 seconds"));
  EXPECT_TRUE(has("No models found in the repository at " + bad + ".", "repository address is correct."));
  EXPECT_TRUE(has("No models found in the repository at " + none + ".", "repository address is correct."));
  // The redirect was followed; the model belongs to the address the user gave.
  ASSERT_EQ(manager.getRemoteModels().size(), 1);
  // The address matters beyond display: it feeds the hash in the model's id, so storing the
  // redirect's target would change the id.
  EXPECT_EQ(manager.getRemoteModels()[0].repositoryUrl, moved);

  // The same unchanged list again leaves the remote list as it was.
  manager.fetchRemoteModels();
  for (int i = 0; i < 200 && fetched.size() < 3; ++i) fetched.wait(100);
  EXPECT_EQ(manager.getRemoteModels().size(), 1);

  // Without any repository the call is still answered, at once and without a fetch.
  settings_.newrepos.setValue({});
  fetching.clear();
  fetched.clear();
  manager.fetchRemoteModels(QVariant(3));
  // There is no wait between the call and this check, so the answer must be emitted before
  // fetchRemoteModels returns.
  ASSERT_EQ(fetched.size(), 1);
  EXPECT_EQ(fetched[0][0].toInt(), 3);
  EXPECT_TRUE(fetching.isEmpty());
}

TEST_F(NetworkTest, DownloadsAreCheckedAndAlwaysAnswered) {
  Server server(root_);
  ASSERT_TRUE(server.running());
  ModelManager manager(nullptr, &settings_);
  // The stalled case ends after 1.5 seconds, well inside the roughly 10 seconds downloadAndInstall
  // is willing to wait.
  manager.getNetwork()->setTransferTimeout(1500);
  const QByteArray v2 = fileBytes(v2Package_);
  // Snapshot of the data directory; comparing against it after each failed case shows that no
  // partial download or half-installed model stays behind.
  const QStringList before = QDir(dataDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

  struct Case { QString path; QByteArray hash; QString message; } cases[] = {
      // A wrong hash: the Part's message with both digests and the size, and nothing installed.
      {"v2/en-de-random.tar.gz", sha256("other"),
       QString("The cryptographic hash of %1 does not match the provided hash.\nExpected: %2\nActual: %3\nFile size: %4")
           .arg(server.url("v2/en-de-random.tar.gz"), QString(sha256("other").toHex()), QString(sha256(v2).toHex()))
           .arg(v2.size())},
      {"missing.tar.gz", sha256(v2), "An error occurred while downloading " + server.url("missing.tar.gz") + ": "},
      {"stall", sha256(v2), "An error occurred while downloading " + server.url("stall") + ": No data arrived for 1.5 seconds"},
      // No usable hash: refused before anything is fetched.
      {"v2/en-de-random.tar.gz", QByteArray(), "no valid SHA-256 hash"},
      {"v2/en-de-random.tar.gz", sha256(v2).left(31), "no valid SHA-256 hash"}};
  for (const Case& c : cases) {
    QStringList errors;
    EXPECT_FALSE(downloadAndInstall(manager, server.url(c.path), c.hash, "", &errors)) << c.path.toStdString();
    ASSERT_EQ(errors.size(), 1) << c.path.toStdString();
    EXPECT_TRUE(errors[0].startsWith(c.message) || errors[0].contains(c.message)) << errors[0].toStdString();
    EXPECT_EQ(QDir(dataDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
  }

  // A redirected download arrives whole and installs.
  std::optional<Model> m = downloadAndInstall(manager, server.url("redirect/v2/en-de-random.tar.gz"), sha256(v2), "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->localversion, 2);
}

TEST_F(NetworkTest, AFailedWriteOrAnAbortIsReportedAtMostOnce) {
  Server server(root_);
  ASSERT_TRUE(server.running());
  Network network;
  const QByteArray hash = sha256(fileBytes(v2Package_));
  QSignalSpy complete(&network, &Network::downloadComplete);
  QSignalSpy failed(&network, &Network::error);

  // A full disk: the first failing write is reported and the transfer stops there.
  QFile full("/dev/full");
  QNetworkReply* reply = network.fetchToFile(QUrl(server.url("v2/en-de-random.tar.gz")), &full, hash, QVariant(7));
  ASSERT_TRUE(reply);
  QSignalSpy finished(reply, &QNetworkReply::finished);
  ASSERT_TRUE(finished.wait(20000));
  // Gives a second error 300 ms to turn up, so that the count of one below means reported once and
  // not merely reported so far.
  QSignalSpy(&network, &Network::error).wait(300);  // nothing more may follow
  ASSERT_EQ(failed.size(), 1);
  EXPECT_TRUE(failed[0][0].toString().startsWith("An error occurred while writing the downloaded data to disk: "))
      << failed[0][0].toString().toStdString();
  EXPECT_EQ(failed[0][1].toInt(), 7);
  EXPECT_TRUE(complete.isEmpty());

  // The caller's own abort is not an error.
  failed.clear();
  QNetworkReply* stalled = network.fetchToFile(QUrl(server.url("stall")), hash);
  ASSERT_TRUE(stalled);
  QSignalSpy stallFinished(stalled, &QNetworkReply::finished);
  // Lets the transfer get under way before the abort. The result is not checked, because the abort
  // must stay silent whether or not progress was seen.
  QSignalSpy(stalled, &QNetworkReply::downloadProgress).wait(5000);
  stalled->abort();
  // abort() can emit finished before it returns; the spy then already holds it, and waiting for
  // another would time out.
  EXPECT_TRUE(stallFinished.size() == 1 || stallFinished.wait(5000));
  QSignalSpy(&network, &Network::error).wait(300);
  EXPECT_TRUE(failed.isEmpty());
  EXPECT_TRUE(complete.isEmpty());
}

TEST_F(NetworkTest, GetSendsTheProgramsUserAgent) {
  // A server that echoes the request: here, a listening socket read by hand.
  QTcpServer listener;
  // No port is given, so the system picks a free one, which serverPort() then supplies for the
  // address.
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  Network network;
  QNetworkReply* reply = network.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/x").arg(listener.serverPort()))));
  ASSERT_TRUE(listener.waitForNewConnection(-1) || QSignalSpy(&listener, &QTcpServer::newConnection).wait(5000));
  QTcpSocket* socket = listener.nextPendingConnection();
  QByteArray request;
  // The request may come in pieces, so bytes are gathered until the blank line that ends the
  // headers, for about 5 seconds at most. Data that came before the spy existed is still picked up
  // by readAll after the wait.
  for (int i = 0; i < 50 && !request.contains("\r\n\r\n"); ++i) {
    QSignalSpy(socket, &QTcpSocket::readyRead).wait(100);
    request += socket->readAll();
  }
  // Including the line end pins the whole header value: nothing may follow the version.
  EXPECT_TRUE(request.contains("User-Agent: Quillmere/" + QCoreApplication::applicationVersion().toUtf8() + "\r\n"))
      << request.toStdString();
  // An empty but complete response lets the reply finish instead of staying open until the wait
  // below runs out.
  socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  socket->flush();
  QSignalSpy(reply, &QNetworkReply::finished).wait(5000);
  delete reply;
}

}  // namespace
