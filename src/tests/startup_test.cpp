#include <gtest/gtest.h>

#include <QMetaType>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "settings.h"
#include "startup.h"
#include "test_support.h"

namespace {
using testsupport::AppTest;

TEST(BrowserLaunch, ClientIdFromWhatBrowsersPass) {
  struct Case { QStringList args; const char* id; } cases[] = {
      // Manifest path and extension id.
      {{"Quillmere", "/home/u/.mozilla/native-messaging-hosts/quillmere.json", "ext@example"}, "ext@example"},
      {{"Quillmere", "C:\\x\\host.json", "ext-1"}, "ext-1"},
      {{"Quillmere", "C:\\x\\host.JSON", "ext-1"}, ""},
      // The origin alone (Chromium on Linux) or followed by a window handle.
      {{"Quillmere", "chrome-extension://abcdef/"}, "abcdef"},
      {{"Quillmere", "chrome-extension://abcdef/", "--parent-window=0"}, "abcdef"},
      {{"Quillmere", "chrome-extension://abcdef"}, ""},
      {{"Quillmere", "chrome-extension://abc/def/"}, ""},
      {{"Quillmere", "chrome-extension:///"}, ""},
      {{"Quillmere", "-m", "en-de"}, ""},
      {{"Quillmere"}, ""}};
  for (const Case& c : cases) EXPECT_EQ(nativeMessagingClientId(c.args), c.id) << c.args.join(' ').toStdString();
}

TEST(ModeChoice, OptionsDecideWithoutABrowser) {
  testsupport::startApplication();
  struct Case { QStringList args; RunMode mode; } cases[] = {
      {{}, Gui},
      {{"--debug"}, Gui},
      {{"-p"}, NativeMessaging},
      {{"--plugin", "-l"}, NativeMessaging},
      {{"-m", "en-de"}, CommandLine},
      {{"-l"}, CommandLine},
      {{"-a"}, CommandLine},
      {{"-d", "x"}, CommandLine},
      {{"-r", "x"}, CommandLine},
      {{"-i", "in.txt"}, CommandLine},
      {{"-o", "out.txt"}, CommandLine},
      {{"--allow-client", "id"}, CommandLine},
      {{"--remove-client", "id"}, CommandLine},
      {{"--list-clients"}, CommandLine},
      {{"--update-manifests"}, CommandLine}};
  for (const Case& c : cases) {
    QCommandLineParser parser;
    addCommandLineOptions(parser);
    ASSERT_TRUE(parser.parse(QStringList{"Quillmere"} + c.args)) << parser.errorText().toStdString();
    EXPECT_EQ(runModeFromOptions(parser), c.mode) << c.args.join(' ').toStdString();
  }
}

TEST(Startup, RecordTypesAreRegisteredUnderTheirNames) {
  testsupport::startApplication();
  for (const char* name : {"Translation", "QVector<WordAlignment>", "Translation::Direction", "Quillmere::Repository",
                           "QMap<QString,Quillmere::Repository>", "QSettingsMap", "QSet<QString>", "Model",
                           "ModelMeta"}) {
    if (QByteArray(name) == "QSet<QString>") Settings();  // the store registers it on first use
    EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType)) << name;
  }
  EXPECT_EQ(QMetaType::type("QSettingsMap"), QMetaType::type("QMap<QString,Quillmere::Repository>"));
}

// The program itself, in the sandbox's settings: a browser launch with an unknown id ends with
// 128 before any mode starts, whatever the options; a known one reaches the host. (Without
// arguments the window opens: scripts/window-screenshots.sh drives that.)
using ProgramTest = AppTest;
TEST_F(ProgramTest, BrowserLaunchesAreCheckedAgainstTheAllowedClients) {
  {
    Settings s;
    s.native_messaging_clients.setValue({"known"});
  }
  struct Case { QStringList args; int code; const char* says; } cases[] = {
      {{"chrome-extension://stranger/"}, 128, "not known to Quillmere"},
      {{"chrome-extension://stranger/", "-l"}, 128, "`Quillmere --allow-client stranger`?"},
      {{"/x/manifest.json", "stranger"}, 128, "--allow-client"},
      // The host, with its input closed at once, ends without a word.
      {{"chrome-extension://known/"}, 0, ""},
      {{"/x/manifest.json", "known"}, 0, ""},
      {{"--plugin"}, 0, ""},
      {{"-l"}, 0, ""}};
  for (const Case& c : cases) {
    QProcess p;
    p.start(QUILLMERE_PROGRAM, c.args);
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), c.code) << c.args.join(' ').toStdString();
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains(c.says)) << err.toStdString();
  }
}

TEST(Startup, VersionNamesTheRevision) {
  EXPECT_TRUE(QRegularExpression("^v0\\.0\\.2\\+[0-9a-f]{7}$").match(applicationVersion()).hasMatch())
      << applicationVersion().toStdString();
}

}  // namespace
