/*
 * Checks how NativeMsgManager sorts extension ids by browser family and how it writes the
 * manifests that let browsers start the host. A table drives the two id predicates, which need no
 * files. The manifest tests run in a fixture that first clears the browser folders in the sandbox,
 * then register ids and read the resulting JSON back from disk. They share that sandbox, so what
 * one test leaves there must not reach the next.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "files/tests/test_support.h"
#include "native_msg_manager.h"

namespace {
using testsupport::sandbox;

// Each row gives the verdict of both predicates, and no id here satisfies both. The braced form
// needs its full last group: eleven hex digits instead of twelve fail, as does a "g" among them.
// The name before "@" may be empty, but the part after it may not.
TEST(ExtensionIds, BothBrowserForms) {
  struct Case {
    const char* id;
    bool firefox, chromium;
  } cases[] = {
      {"{12345678-9abc-def0-1234-56789abcdef0}", true, false},
      {"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", true, false},
      {"{12345678-9abc-def0-1234-56789abcdef}", false, false},
      {"12345678-9abc-def0-1234-56789abcdef0", false, false},
      {"{12345678-9abc-def0-1234-56789abcdeg0}", false, false},
      {"quillmere-browser@quillmere.app", true, false},
      {"Name_1.x@Example.COM", true, false},
      {"@example.com", true, false},
      {"name@", false, false},
      {"na me@example.com", false, false},
      {"name@exa/mple", false, false},
      {"jlkbjdhhohjpnlcllmfohgbfjjoabjec", false, true},
      {"jlkbjdhhohjpnlcllmfohgbfjjoabjeq", false, false},  // q is outside a..p
      {"jlkbjdhhohjpnlcllmfohgbfjjoabje", false, false},   // 31 letters
      {"JLKBJDHHOHJPNLCLLMFOHGBFJJOABJEC", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativeMsgManager::isFirefoxExtensionId(c.id), c.firefox) << c.id;
    EXPECT_EQ(NativeMsgManager::isChromiumExtensionId(c.id), c.chromium) << c.id;
  }
}

// A failed open is recorded but does not stop the test; the object is then empty, so the caller's
// checks on its fields fail as well.
QJsonObject readJson(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return QJsonDocument::fromJson(f.readAll()).object();
}

// Sorted so that the order of ids in a manifest does not matter. Expected lists must be in sorted
// order too: "x@y" stands before "{1234..." because "x" is 0x78 and "{" is 0x7B.
QStringList strings(const QJsonValue& array) {
  QStringList out;
  for (const QJsonValue& v : array.toArray()) out << v.toString();
  out.sort();
  return out;
}

class ManifestTest : public testsupport::AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    // .mozilla can be a plain file, left by the test that blocks the folder, or a directory left
    // by a registration. Each of these two calls removes one of the kinds.
    QFile::remove(sandbox() + "/.mozilla");
    QDir(sandbox() + "/.mozilla").removeRecursively();
    QDir(sandbox() + "/config/chromium").removeRecursively();
    QDir(sandbox() + "/config/google-chrome").removeRecursively();
  }
};

TEST_F(ManifestTest, WritesEveryManifestWhereBrowsersLook) {
  const QString firefoxId = "{12345678-9abc-def0-1234-56789abcdef0}";
  const QString chromiumId = "jlkbjdhhohjpnlcllmfohgbfjjoabjec";
  const QString appConfig = sandbox() + "/config/Quillmere";
  const QStringList firefoxPaths{appConfig + "/quillmere-firefox.json", sandbox() + "/.mozilla/native-messaging-hosts/quillmere.json"};
  const QStringList chromiumPaths{appConfig + "/quillmere-chromium.json",
                                  sandbox() + "/config/chromium/NativeMessagingHosts/quillmere.json",
                                  sandbox() + "/config/google-chrome/NativeMessagingHosts/quillmere.json"};
  EXPECT_EQ(NativeMsgManager::firefoxManifestPaths(), firefoxPaths);
  EXPECT_EQ(NativeMsgManager::chromiumManifestPaths(), chromiumPaths);

  for (int round = 0; round < 2; ++round) {  // a second call replaces the files with the same content
    // Ids of both families go in together, so the checks below also show that each manifest
    // receives just the ids of its own family.
    ASSERT_TRUE(NativeMsgManager().registerBrowserHosts({firefoxId, chromiumId, "x@y"}));
    for (const QString& path : firefoxPaths + chromiumPaths) {
      const QJsonObject m = readJson(path);
      EXPECT_EQ(m.value("name").toString(), "quillmere");
      EXPECT_EQ(m.value("type").toString(), "stdio");
      EXPECT_EQ(m.value("path").toString(), QCoreApplication::applicationFilePath());
      EXPECT_EQ(m.value("description").toString(),
                "Fast and secure translation on your local machine, powered by valtren and Kestrune.");
      const bool firefox = firefoxPaths.contains(path);
      // Four common fields plus one allow list: a manifest that carried both allowed_extensions
      // and allowed_origins would have six.
      EXPECT_EQ(m.size(), 5);
      if (firefox) EXPECT_EQ(strings(m.value("allowed_extensions")), (QStringList{"x@y", firefoxId}));
      else
        EXPECT_EQ(strings(m.value("allowed_origins")), (QStringList{"chrome-extension://" + chromiumId + "/"}));
    }
  }
  // Registering no ids still succeeds and replaces the lists written by the rounds above, so
  // earlier ids lose their access.
  ASSERT_TRUE(NativeMsgManager().registerBrowserHosts({}));
  EXPECT_TRUE(readJson(firefoxPaths[1]).value("allowed_extensions").toArray().isEmpty());
  EXPECT_TRUE(readJson(chromiumPaths[2]).value("allowed_origins").toArray().isEmpty());
}

TEST_F(ManifestTest, AFolderThatCannotBeMadeIsAFailure) {
  // A plain file in the place of .mozilla makes it impossible to create the native-messaging-hosts
  // folder beneath it.
  QFile blocker(sandbox() + "/.mozilla");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_FALSE(NativeMsgManager().registerBrowserHosts({"a@b"}));
}

}  // namespace
