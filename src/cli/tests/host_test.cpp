/*
 * Runs the host as a separate process and checks the frames it writes back on its standard output.
 * Each test joins its requests into one block of input, hands it to runHost, directly or through
 * probe, and examines the replies, the exit code or the error output once the process has ended.
 * The protocol and repository tests run QUILLMERE_PROBE, whose translations are predictable, while
 * the tests named TheProgram run QUILLMERE_PROGRAM with copies of the committed model. The four
 * models that HostTest installs underlie the ids and the listing counts throughout.
 * HostRepositoryTest adds a local server with one package to download.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>

#include "engine_front/translation_backend.h"
#include "files/tests/test_support.h"
#include "host_support.h"
#include "model_management/model.h"
#include "settings/settings.h"

namespace {
using namespace hosttest;

// Gives every test the same four installed models. The tests address them by short name followed
// by 0, as in en-de-tiny0, and expect a plain listing to hold exactly four entries, so a model
// added here changes those counts.
class HostTest : public testsupport::AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    Settings settings;
    settings.newrepos.setValue({});  // no traffic unless a test serves a repository
    installFakeModel("en-de", "en-de-tiny", "en", "de");
    installFakeModel("de-en", "de-en-base", "de", "en");
    installFakeModel("en-fr", "en-fr-base", "en", "fr");
    // Goes from xx to zz, so a request from xx to yy still finds no model, while asking for
    // xx-broken0 by id reaches a model that cannot be loaded. The folder name appears in the
    // expected error text.
    installFakeModel("broken", "xx-broken", "xx", "zz");
  }
  // The probe answers with the text in upper case, and puts PIVOT: in front when two models are
  // chained, so the expected results can be written down without a real model: "hello" gives
  // "HELLO", and "x" from de to fr gives "PIVOT:X".
  HostRun probe(const QByteArray& input) { return runHost(input, QUILLMERE_PROBE, {"--host"}); }
};

// Gives an empty string when a level is missing, because Qt reads an absent key as an empty
// object. An error reply therefore shows up as a text mismatch and not as a crash.
QString targetText(const QJsonObject& reply) {
  return reply.value("data").toObject().value("target").toObject().value("text").toString();
}

// Every request kind and every reply text, in one session; each id answered once.
TEST_F(HostTest, EveryRequestKindAndErrorReply) {
  // Ids must be unique, since the replies are looked up by them. The numbers 17, 19 and -5 are
  // taken by the handwritten messages below the table. The text is compared whole for a successful
  // translation, but only has to occur somewhere in an error.
  struct Case {
    int id;
    const char* command;
    QJsonObject data;
    bool success;
    QString says;  // the target text, or the error text
  } cases[] = {
      {1, "Translate", {{"text", "hello"}, {"model", "en-de-tiny0"}}, true, "HELLO"},
      {2, "Translate", {{"text", "abc"}, {"src", "en"}, {"trg", "de"}}, true, "ABC"},
      {3, "Translate", {{"text", "x"}, {"src", "de"}, {"trg", "fr"}}, true, "PIVOT:X"},
      {4, "Translate", {{"text", "x"}, {"model", "de-en-base0"}, {"pivot", "en-fr-base0"}}, true, "PIVOT:X"},
      {5, "Translate", {{"text", "x"}, {"src", "xx"}, {"trg", "yy"}}, false,
       "Could not find the necessary translation models."},
      {6, "Translate", {{"text", "x"}, {"model", "nope0"}}, false, "Failed to load the necessary translation models."},
      {7, "Translate", {{"text", "x"}, {"model", "de-en-base0"}, {"pivot", "nope0"}}, false,
       "Failed to load the necessary translation models."},
      {8, "Translate", {{"text", "x"}, {"model", "xx-broken0"}}, false,
       "The model in " + testsupport::dataDirectory() + "/broken is damaged."},
      {9, "Translate", {{"text", "a << b"}, {"model", "en-de-tiny0"}, {"html", true}}, false,
       "Malformed markup in the text."},
      {10, "Translate", {{"text", "late-failure"}, {"model", "en-de-tiny0"}}, false, "The engine failed."},
      {11, "Translate", {{"text", "q"}, {"model", "en-de-tiny0"}, {"quality", true}, {"alignments", true}}, true, "Q"},
      {12, "Translate", {{"text", QString(1100 * 1000, 'w')}, {"model", "en-de-tiny0"}}, false,
       "larger than the browser accepts"},
      {13, "DownloadModel", {{"modelID", "en-de-tiny0"}}, true, {}},
      {14, "DownloadModel", {{"modelID", "unknown0"}}, false, "Model not found"},
      {15, "ListModels", {{"includeRemote", true}}, true, {}},
      {16, "Translate", {{"text", 5}, {"model", "en-de-tiny0"}}, false, "data field key text must be a string!"},
      {18, "Translate", {{"text", "x"}, {"model", "en-de-tiny0"}, {"html", "yes"}}, false,
       "data field key html must be true or false!"},
  };
  QByteArray input;
  for (const Case& c : cases) input += message(c.id, c.command, c.data);
  // The first body has no id, so neither can its reply. The second shows that command names are
  // case-sensitive: "translate" is unknown although "Translate" exists.
  input += frame("{}") + frame(R"({"id": 17, "command": "translate", "data": {}})");
  // An unknown command of 1.1 MB is not echoed whole: the browser would drop a reply that large.
  input += frame(R"({"id": 19, "command": ")" + QByteArray(1100 * 1000, 'c') + R"(", "data": {}})");
  // The first is the second message whose reply has no id. The other has a negative id and no
  // data, and its error must still carry the -5.
  input += frame("not JSON") + frame(R"({"id": -5, "command": "Translate"})");
  const HostRun run = probe(input);
  // Failed requests do not make the host fail: it still ends with 0 when its input closes.
  EXPECT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.trailing.isEmpty());

  QMap<int, QJsonObject> byId;
  QList<QJsonObject> withoutId;
  for (const QJsonObject& reply : run.replies) {
    // Progress updates belong to real downloads. Request 13 names an installed model and 14 an
    // unknown one, so neither starts a download.
    EXPECT_FALSE(reply.contains("update"));
    if (!reply.contains("id")) {
      withoutId << reply;
    } else {
      EXPECT_FALSE(byId.contains(reply.value("id").toInt())) << "answered twice";
    }
    // Replies without an id land under key 0, which no request here uses, so they cannot hide
    // another answer.
    byId.insert(reply.value("id").toInt(), reply);
  }
  for (const Case& c : cases) {
    // Stops the test here, because the map's [] would otherwise create an empty reply for a
    // missing id and the later checks would report something misleading.
    ASSERT_TRUE(byId.contains(c.id)) << c.id;
    const QJsonObject reply = byId[c.id];
    ASSERT_EQ(reply.value("success").toBool(), c.success) << c.id << " " << QJsonDocument(reply).toJson().left(300).toStdString();
    // The QString makes this a comparison of the characters; two plain char pointers would be
    // compared by address.
    if (c.command == QString("Translate") && c.success) {
      EXPECT_EQ(targetText(reply), c.says) << c.id;
      // The data holds nothing besides the target, even for request 11, which asks for quality and
      // alignments.
      EXPECT_EQ(reply.value("data").toObject().keys(), QStringList{"target"});
    } else if (!c.success) {
      EXPECT_TRUE(reply.value("error").toString().contains(c.says)) << c.id << reply.value("error").toString().toStdString();
    }
  }
  // For a model that is already installed the reply only repeats the id that was asked for. A
  // finished download returns the whole model object instead.
  EXPECT_EQ(byId[13].value("data").toObject(), (QJsonObject{{"modelID", "en-de-tiny0"}}));
  // With no repository the remote part is empty: the installed models, each listed once.
  const QJsonArray listed = byId[15].value("data").toArray();
  QStringList ids;
  for (const QJsonValue& m : listed) {
    ids << m.toObject().value("id").toString();
    EXPECT_TRUE(m.toObject().value("local").toBool());
  }
  // Sorted so that the check does not depend on the order in which the host lists the models.
  ids.sort();
  EXPECT_EQ(ids, (QStringList{"de-en-base0", "en-de-tiny0", "en-fr-base0", "xx-broken0"}));
  ASSERT_EQ(withoutId.size(), 2);
  // These two have no id to tell them apart, so they are matched by position: the reply to "{}"
  // must come before the reply to "not JSON".
  EXPECT_EQ(withoutId[0].value("error").toString(), "ID field in message cannot be null!");
  EXPECT_TRUE(withoutId[1].value("error").toString().startsWith("invalid JSON"));
  EXPECT_TRUE(byId[17].value("error").toString().startsWith("Unrecognised message command: translate"));
  EXPECT_TRUE(byId[19].value("error").toString().startsWith("Unrecognised message command: ccc"));
  EXPECT_EQ(byId[-5].value("error").toString(), "data field in message cannot be null!");
  // The five extra replies are for "{}", 17, 19, "not JSON" and -5. With the 17 table rows that
  // makes 22, so a stray or doubled reply is noticed even when it carries no id.
  EXPECT_EQ(run.replies.size(), int(std::size(cases)) + 5);
}

TEST_F(HostTest, ASlowTranslationIsOvertakenAndStillAnsweredBeforeTheEnd) {
  // The translation is sent first but the listing is answered first, so a slow request does not
  // hold up the ones behind it. The input closes right after both, and the pending translation
  // must still be finished and written before the process ends.
  const HostRun run = probe(message(1, "Translate", {{"text", "slow one"}, {"model", "en-de-tiny0"}}) +
                            message(-3, "ListModels", {}));
  ASSERT_EQ(run.replies.size(), 2) << run.err.toStdString();
  EXPECT_EQ(run.replies[0].value("id").toInt(), -3);
  EXPECT_TRUE(run.replies[0].value("success").toBool());
  EXPECT_EQ(run.replies[1].value("id").toInt(), 1);
  EXPECT_EQ(targetText(run.replies[1]), "SLOW ONE");
  EXPECT_EQ(run.code, 0);
}

TEST_F(HostTest, TwoHundredMessagesAtOnceAreEachAnsweredOnce) {
  QByteArray input;
  QSet<int> sent;
  for (int id = 1000; id < 1200; ++id) {
    input += message(id, "Translate", {{"text", QString("line %1").arg(id)}, {"model", "en-de-tiny0"}});
    sent.insert(id);
  }
  const HostRun run = probe(input);
  // Needed besides the comparison of the sets below, because a set drops duplicates: only 200
  // replies with 200 different ids mean one answer each.
  ASSERT_EQ(run.replies.size(), 200);
  QSet<int> answered;
  for (const QJsonObject& reply : run.replies) {
    const int id = reply.value("id").toInt();
    EXPECT_EQ(targetText(reply), QString("LINE %1").arg(id));
    answered.insert(id);
  }
  EXPECT_EQ(answered, sent);
  EXPECT_TRUE(run.trailing.isEmpty());
}

// What ends reading, and what the host still answers.
TEST_F(HostTest, FramingOverPipes) {
  // A valid request placed before or after the faulty piece. Its id, 5, shows whether the host was
  // still reading at that point.
  const QByteArray good = message(5, "ListModels", {});
  // Blanks after the closing brace are legal JSON whitespace, so the body can be filled up to
  // exactly 0x9FFFFF (10485759) bytes and still be a valid request. One byte more is the refused
  // size 0xA00000.
  const QByteArray padded = [] {
    QByteArray body = R"({"id": 6, "command": "ListModels", "data": {}})";
    body += QByteArray(0x9FFFFF - body.size(), ' ');
    return frame(body);
  }();
  // A bad size or a short body ends reading for good, so a good frame behind it goes unanswered,
  // while requests read earlier keep their replies. In the 0x7FFFFFFF row id 5 is therefore
  // expected once, although it is sent twice. A null err means that no framing message may appear:
  // input that stops between frames or inside a prefix counts as a normal end.
  struct Case {
    const char* name;
    QByteArray input;
    QList<int> answered;
    const char* err;
  } cases[] = {
      {"empty input", {}, {}, nullptr},
      {"size 1", prefix(1) + "x" + good, {}, "Invalid message size. Shutting down."},
      {"size 0xA00000", good + prefix(0xA00000), {5}, "Invalid message size. Shutting down."},
      {"size 0x7FFFFFFF", good + prefix(0x7FFFFFFF) + good, {5}, "Invalid message size. Shutting down."},
      {"size 0x9FFFFF", padded + good, {6, 5}, nullptr},
      {"short body", good + prefix(50) + "{\"id\":", {5}, "Error while reading input message of length 50. Shutting down."},
      {"end inside a prefix", good + QByteArray("\x10\x00", 2), {5}, nullptr},
  };
  for (const Case& c : cases) {
    const HostRun run = probe(c.input);
    QList<int> ids;
    for (const QJsonObject& reply : run.replies) ids << reply.value("id").toInt();
    // Compares lists, so the order counts too: the padded message 6 has to be answered before 5.
    EXPECT_EQ(ids, c.answered) << c.name;
    // Even input that breaks the framing ends the host with code 0; only the error output tells
    // the difference.
    EXPECT_EQ(run.code, 0) << c.name;
    EXPECT_TRUE(run.trailing.isEmpty()) << c.name << ": " << run.trailing.toHex().left(80).toStdString();
    // Other lines are the model manager's log; the framing texts stand alone on theirs.
    if (c.err) {
      EXPECT_TRUE(run.err.split('\n').contains(c.err)) << c.name << run.err.toStdString();
    } else {
      EXPECT_FALSE(run.err.contains("Shutting down")) << c.name;
    }
  }
}

// The program itself answers the browser with the engine's translation.
TEST_F(HostTest, TheProgramServesTheProtocol) {
  // Replaces the fake model's files but leaves its model_info.json, so the real model still
  // answers to the id en-de-tiny0.
  copyReferenceModel("en-de");
  const HostRun run = runHost(message(1, "ListModels", {}) +
                                  message(2, "Translate", {{"text", "x"}, {"model", "en-de-tiny0"}}),
                              QUILLMERE_PROGRAM, {"--plugin"});
  ASSERT_EQ(run.replies.size(), 2) << run.err.toStdString();
  // Keyed by id because the order of the two replies is not part of what is tested here.
  QMap<int, QJsonObject> byId;
  for (const QJsonObject& reply : run.replies) byId.insert(reply.value("id").toInt(), reply);
  EXPECT_EQ(byId[1].value("data").toArray().size(), 4);
  EXPECT_TRUE(byId[2].value("success").toBool()) << byId[2].value("error").toString().toStdString();
  // The expected text is computed by the same committed model inside the test process, so no
  // translation is written down here that a change of model would make stale.
  EXPECT_EQ(targetText(byId[2]).toStdString(), referenceTranslation("x"));
  EXPECT_EQ(run.code, 0);
}

// Text without a sentence is answered with itself, markup and all, directly and through a pivot.
TEST_F(HostTest, TheProgramAnswersTextWithoutASentenceWithItself) {
  // All three folders receive the same en-de files, whatever their names say. That is enough here,
  // since text without a sentence comes back unchanged and the languages behind the pivot do not
  // matter.
  for (const char* folder : {"en-de", "de-en", "en-fr"}) copyReferenceModel(folder);
  const struct {
    QJsonObject data;
    QString target;
  } cases[] = {
      {{{"text", "\n\n"}, {"model", "en-de-tiny0"}}, "\n\n"},
      {{{"text", "  "}, {"model", "en-de-tiny0"}}, "  "},
      {{{"text", "<p> </p>\n"}, {"model", "en-de-tiny0"}, {"html", true}}, "<p> </p>\n"},
      {{{"text", " \n"}, {"model", "de-en-base0"}, {"pivot", "en-fr-base0"}}, " \n"},
      {{{"text", "<br>\n\n"}, {"src", "de"}, {"trg", "fr"}, {"html", true}}, "<br>\n\n"},
  };
  QByteArray input;
  // The position in the table serves as the id, so the ids run from 0 to 4 and the checks below
  // use the same index.
  for (int i = 0; i < int(std::size(cases)); ++i) input += message(i, "Translate", cases[i].data);
  const HostRun run = runHost(input, QUILLMERE_PROGRAM, {"--plugin"});
  ASSERT_EQ(run.replies.size(), int(std::size(cases))) << run.err.toStdString();
  QMap<int, QJsonObject> byId;
  for (const QJsonObject& reply : run.replies) byId.insert(reply.value("id").toInt(), reply);
  for (int i = 0; i < int(std::size(cases)); ++i) {
    EXPECT_TRUE(byId[i].value("success").toBool()) << i << byId[i].value("error").toString().toStdString();
    EXPECT_EQ(targetText(byId[i]), cases[i].target) << i;
  }
}

// A model whose configuration nests without end is answered with an error, and the host goes on.
TEST_F(HostTest, TheProgramAnswersAModelThatNestsWithoutEndWithAnError) {
  copyReferenceModel("en-de");
  // Has to come before the append below, which adds to the configuration file that this call puts
  // in place.
  copyReferenceModel("broken");
  const QString config = testsupport::dataDirectory() + "/broken/config.kwantmul8bitalpha.yml";
  {
    // The enclosing block closes the file, so the added line is written out before the host starts
    // and reads it.
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::Append));
    // The anchor a names a list whose only element is the alias to a itself. Expanding it gives a
    // list in a list in a list, with no end.
    file.write("x: &a [*a]\n");
  }
  // The working model is used before and after the broken one, so the third reply proves that the
  // host survived the failure and can still translate.
  const HostRun run = runHost(message(1, "Translate", {{"text", "x"}, {"model", "en-de-tiny0"}}) +
                                  message(2, "Translate", {{"text", "x"}, {"model", "xx-broken0"}}) +
                                  message(3, "Translate", {{"text", "Open file"}, {"model", "en-de-tiny0"}}),
                              QUILLMERE_PROGRAM, {"--plugin"});
  EXPECT_EQ(run.code, 0) << run.err.left(2000).toStdString();
  ASSERT_EQ(run.replies.size(), 3) << run.err.left(2000).toStdString();
  QMap<int, QJsonObject> byId;
  for (const QJsonObject& reply : run.replies) byId.insert(reply.value("id").toInt(), reply);
  EXPECT_EQ(targetText(byId[1]).toStdString(), referenceTranslation("x"));
  EXPECT_FALSE(byId[2].value("success").toBool());
  EXPECT_EQ(byId[2].value("error").toString(),
            config + ": an alias stands inside its own anchor, so the YAML nests without end");
  EXPECT_EQ(targetText(byId[3]).toStdString(), referenceTranslation("Open file"));
}

// Listing and downloading from a repository on the loopback interface.
class HostRepositoryTest : public HostTest {
protected:
  void SetUp() override {
    // Comes first, because it empties the repository list and installs the four models that the
    // listings count on.
    HostTest::SetUp();
    root_ = testsupport::sandbox() + "/www";
    // Empties the served directory before the package is written into it. In the opposite order
    // the package would be deleted.
    QDir(root_).removeRecursively();
    package_ = testsupport::package(testsupport::modelCopy(testsupport::sandbox() + "/src", "tiny", {}), root_);
  }
  // Serves a list offering the package (with `checksum`) and an installed model's twin.
  QString serve(const testsupport::Server& server, const QByteArray& checksum) {
    // The package is read at the time of the call, so a test that alters it beforehand gets a list
    // whose checksum matches the altered file.
    QFile packageFile(package_);
    EXPECT_TRUE(packageFile.open(QIODevice::ReadOnly));
    // An empty checksum stands for the package's real SHA-256. Another value is published as
    // given, which is how a test provokes a mismatch.
    const QByteArray digest = checksum.isEmpty()
                                  ? QCryptographicHash::hash(packageFile.readAll(), QCryptographicHash::Sha256)
                                  : checksum;
    QJsonObject offered{{"shortName", "en-de-random"}, {"modelName", "random"}, {"src", "English"},
                        {"trg", "German"}, {"type", "test"}, {"version", 1}, {"API", 1},
                        {"url", server.url(QFileInfo(package_).fileName())},
                        {"checksum", QString::fromLatin1(digest.toHex())}};
    QFile list(root_ + "/models.json");
    EXPECT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(QJsonDocument(QJsonObject{{"models", QJsonArray{offered}}}).toJson());
    // Closing writes out the buffered text, so the server has the complete list when the host
    // fetches it.
    list.close();
    const QString url = server.url("models.json");
    Settings().newrepos.setValue({{url, Quillmere::Repository{"test", url, false}}});
    // The id the host will give the offered model: the short name followed by the hash of the
    // list's URL. The same model from another list would have another id.
    return "en-de-random" + QString::number(repositoryHash(url));
  }
  // The directory being served, and the full path of the package inside it.
  QString root_, package_;
};

TEST_F(HostRepositoryTest, ListsOfferedModelsAfterOneFetch) {
  testsupport::Server server(root_);
  const QString offeredId = serve(server, {});
  const HostRun run = probe(message(1, "ListModels", {{"includeRemote", true}}) +
                            message(2, "ListModels", {{"includeRemote", true}}) + message(3, "ListModels", {}));
  ASSERT_EQ(run.replies.size(), 3) << run.err.toStdString();
  // The installed-only listing needs no fetch and leaves first.
  EXPECT_EQ(run.replies[0].value("id").toInt(), 3);
  EXPECT_EQ(run.replies[0].value("data").toArray().size(), 4);
  // The two requests that include the repository wait for its list and are then answered in the
  // order they were sent.
  for (int i : {1, 2}) {
    const QJsonArray listed = run.replies[i].value("data").toArray();
    // Four installed models and the one on offer, which comes last and is not local.
    ASSERT_EQ(listed.size(), 5);
    EXPECT_EQ(listed[4].toObject().value("id").toString(), offeredId);
    EXPECT_FALSE(listed[4].toObject().value("local").toBool());
  }
}

TEST_F(HostRepositoryTest, DownloadsWithProgressAndInstalls) {
  testsupport::Server server(root_);
  const QString offeredId = serve(server, {});
  const HostRun run = probe(message(7, "DownloadModel", {{"modelID", offeredId}}));
  ASSERT_GE(run.replies.size(), 2) << run.err.toStdString();
  const qint64 size = QFileInfo(package_).size();
  // Below any byte count, so a first update that reports 0 bytes passes.
  qint64 previous = -1;
  // Everything but the last reply must be a progress update under the request's own id. Counts may
  // repeat but never go back.
  for (int i = 0; i + 1 < run.replies.size(); ++i) {
    const QJsonObject update = run.replies[i];
    EXPECT_TRUE(update.value("update").toBool());
    EXPECT_EQ(update.value("id").toInt(), 7);
    const QJsonObject data = update.value("data").toObject();
    EXPECT_EQ(data.value("id").toString(), offeredId);
    EXPECT_GE(data.value("read").toDouble(), previous);
    previous = qint64(data.value("read").toDouble());
  }
  // The last update has to report the whole package, so a progress display reaches its end before
  // the final reply arrives.
  EXPECT_EQ(previous, size);
  const QJsonObject final = run.replies.last();
  EXPECT_TRUE(final.value("success").toBool());
  EXPECT_EQ(final.value("data").toObject().value("id").toString(), offeredId);
  EXPECT_TRUE(final.value("data").toObject().value("local").toBool());

  // Installed with its origin: asked again, nothing is downloaded.
  const HostRun again = probe(message(8, "DownloadModel", {{"modelID", offeredId}}));
  // A single reply means no updates, hence no download, and it has the short form for installed
  // models. This is a new process, so the model was recognised from what the first run left on
  // disk.
  ASSERT_EQ(again.replies.size(), 1);
  EXPECT_EQ(again.replies[0].value("data").toObject(), (QJsonObject{{"modelID", offeredId}}));
}

TEST_F(HostRepositoryTest, AChecksumMismatchIsAnErrorReply) {
  testsupport::Server server(root_);
  // 32 bytes is the length of a SHA-256 digest, so the checksum is well formed and fails only in
  // the comparison.
  const QString offeredId = serve(server, QByteArray(32, 'x'));
  const HostRun run = probe(message(7, "DownloadModel", {{"modelID", offeredId}}));
  ASSERT_FALSE(run.replies.isEmpty());
  const QJsonObject final = run.replies.last();
  EXPECT_FALSE(final.value("success").toBool());
  EXPECT_EQ(final.value("id").toInt(), 7);
  EXPECT_TRUE(final.value("error").toString().contains("does not match the provided hash"));
  // Updates may come before the failure, but the error has to be the last reply, and the only one
  // that is not an update.
  for (int i = 0; i + 1 < run.replies.size(); ++i) EXPECT_TRUE(run.replies[i].value("update").toBool());
}

// Whatever goes wrong after the request was taken, it still gets its final reply.
TEST_F(HostRepositoryTest, FailedInstallsAndUnreachableRepositoriesAreAnswered) {
  testsupport::Server server(root_);
  {
    // Overwritten before serve is called, so the published checksum matches the garbage. The
    // download then passes that check and the failure comes from installing it.
    QFile garbage(package_);
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
    garbage.write("this is no model package");
  }
  const QString offeredId = serve(server, {});
  HostRun run = probe(message(7, "DownloadModel", {{"modelID", offeredId}}));
  ASSERT_FALSE(run.replies.isEmpty());
  EXPECT_FALSE(run.replies.last().value("success").toBool());
  EXPECT_EQ(run.replies.last().value("id").toInt(), 7);
  EXPECT_FALSE(run.replies.last().value("error").toString().isEmpty());

  // The server is running but has no such file, so the list of offers cannot be obtained.
  const QString gone = server.url("missing.json");
  Settings().newrepos.setValue({{gone, Quillmere::Repository{"gone", gone, false}}});
  run = probe(message(8, "DownloadModel", {{"modelID", offeredId}}) +
              message(9, "ListModels", {{"includeRemote", true}}));
  ASSERT_EQ(run.replies.size(), 2) << run.err.toStdString();
  QMap<int, QJsonObject> byId;
  for (const QJsonObject& reply : run.replies) byId.insert(reply.value("id").toInt(), reply);
  // With the old list gone from the settings, the id that was on offer a moment ago is unknown.
  EXPECT_EQ(byId[8].value("error").toString(), "Model not found");
  // The installed models are listed although the repository failed. Four of them also means that
  // the garbage package left no model behind.
  EXPECT_EQ(byId[9].value("data").toArray().size(), 4);
}

}  // namespace
