#include <gtest/gtest.h>

#include <QMetaType>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "files/tests/test_support.h"
#include "settings/settings.h"
#include "startup.h"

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

// The window without a display it can open (none set, over ssh, in a container; or one set that
// is not there) ends with status 8 and says where the command line is, instead of aborting in
// the toolkit. The toolkit picks its platform itself, as it would on such a machine.
TEST_F(ProgramTest, TheWindowWithoutADisplaySaysSo) {
  QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
    bare.remove(name);
  QProcessEnvironment absent = bare;
  absent.insert("DISPLAY", ":4242");  // no server answers there
  const QString commandLine = " The command line works without one: Quillmere --help lists its options";
  struct Case {
    QStringList args;
    QProcessEnvironment environment;
    QStringList says;
  } cases[] = {
      {{},
       bare,
       {"The window needs a display, and none is set (DISPLAY and WAYLAND_DISPLAY are empty, as over ssh without -X "
        "or in a container)." +
            commandLine,
        "Run with --debug to see what the toolkit reported.\n"}},
      {{}, absent, {"The window needs a display, and the one set could not be opened (DISPLAY=:4242)." + commandLine}},
      {{"--debug"}, absent, {commandLine, "The toolkit reported:\n  qt.qpa.xcb: could not connect to display :4242"}},
  };
  for (const Case& c : cases) {
    QProcess p;
    p.setProcessEnvironment(c.environment);
    p.start(QUILLMERE_PROGRAM, c.args);
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(p.exitCode(), 8) << err.toStdString();
    for (const QString& text : c.says) EXPECT_TRUE(err.contains(text)) << err.toStdString();
    EXPECT_FALSE(err.contains("Reinstalling")) << err.toStdString();
  }
}

TEST(Startup, VersionNamesTheRevision) {
  EXPECT_TRUE(QRegularExpression("^v0\\.0\\.2\\+[0-9a-f]{7}$").match(applicationVersion()).hasMatch())
      << applicationVersion().toStdString();
}

}  // namespace
