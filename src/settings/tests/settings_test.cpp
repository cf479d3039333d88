#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <algorithm>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "files/tests/test_support.h"
#include "settings/settings.h"

namespace {
using testsupport::AppTest;

// The processors this process may run on, as the kernel lists them ("0-3,8,10-11").
unsigned allowedProcessors() {
  QFile status("/proc/self/status");
  EXPECT_TRUE(status.open(QIODevice::ReadOnly));
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("Cpus_allowed_list:")) continue;
    unsigned count = 0;
    for (const QByteArray& range : line.mid(18).trimmed().split(',')) {
      const QList<QByteArray> ends = range.split('-');
      count += ends.size() == 2 ? ends[1].toUInt() - ends[0].toUInt() + 1 : 1;
    }
    return count;
  }
  return 0;
}

QString settingsPath() { return testsupport::sandbox() + "/config/Quillmere/Quillmere.conf"; }

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList* warnings = nullptr;
void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtWarningMsg && warnings) warnings->append(message);
}

using SettingsTest = AppTest;

QStringList clientIds(const char* prefix, int count) {
  QStringList ids;
  for (int i = 0; i < count; ++i) ids << QString("%1-%2@clients.test").arg(prefix).arg(i);
  return ids;
}

// One run of `program` with `action` for each argument, one after the other, as a script would.
void startRuns(QProcess& process, const QString& program, const char* action, const QStringList& arguments) {
  const QString script = QString("for a; do \"$0\" %1 \"$a\" >/dev/null || exit 1; done").arg(action);
  process.start("/bin/sh", QStringList{"-c", script, program} + arguments);
}

void expectSuccess(QProcess& process) {
  ASSERT_TRUE(process.waitForFinished(180000)) << process.program().toStdString();
  EXPECT_EQ(process.exitCode(), 0) << process.arguments().join(' ').left(200).toStdString() << ": "
                                   << process.readAllStandardError().toStdString();
}

QSet<QString> listedClients() {
  const QString listed = QString::fromUtf8(testsupport::run(QUILLMERE_PROGRAM, {"--list-clients"}));
  const QStringList lines = listed.split('\n', Qt::SkipEmptyParts);
  return QSet<QString>(lines.begin(), lines.end());
}

QSet<QString> builtinClientsAnd(const QStringList& ids) {
  return Settings::builtinClients() + QSet<QString>(ids.begin(), ids.end());
}

TEST_F(SettingsTest, AFreshStoreReadsTheTwelveDefaults) {
  Settings s;
  EXPECT_TRUE(s.translate_immediately.value());
  EXPECT_EQ(s.translation_model.value(), "");
  EXPECT_EQ(s.cpu_cores.value(), allowedProcessors());
  EXPECT_EQ(s.workspace.value(), 128u);
  EXPECT_EQ(s.split.value(), Qt::Vertical);
  EXPECT_FALSE(s.show_alignment.value());
  EXPECT_EQ(s.alignment_color.value(), QColor(237, 212, 0, 255));
  EXPECT_TRUE(s.sync_scrolling.value());
  EXPECT_TRUE(s.window_geometry.value().isEmpty());
  EXPECT_TRUE(s.cache_translations.value());
  const QSettingsMap repos = s.newrepos.value();
  ASSERT_EQ(repos.size(), 1);
  EXPECT_TRUE(repos.first().builtin);
  EXPECT_EQ(repos.first().name, "Kestrune");
  EXPECT_EQ(repos.firstKey(), repos.first().url);
  EXPECT_TRUE(repos.firstKey().startsWith("https://"));
  EXPECT_TRUE(repos.firstKey().endsWith("/models.json"));
  EXPECT_EQ(s.native_messaging_clients.value().size(), 2);
}

TEST_F(SettingsTest, WritesAnnounceOnlyChangesUnlessAskedOnTheWritingInstance) {
  Settings s, other;
  QSignalSpy spy(&s.workspace, &Setting::valueChanged);
  QSignalSpy otherSpy(&other.workspace, &Setting::valueChanged);
  s.workspace.setValue(128);  // equal to the default
  EXPECT_EQ(spy.count(), 0);
  EXPECT_FALSE(
      QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quillmere", "Quillmere").contains("workspace"));
  s.workspace.setValue(256);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].toString(), "workspace");
  EXPECT_EQ(spy[0][1].toUInt(), 256u);
  EXPECT_EQ(other.workspace.value(), 256u);  // no cache in either instance
  EXPECT_EQ(otherSpy.count(), 0);

  QSignalSpy text(&s.translation_model, &Setting::valueChanged);
  s.translation_model.setValue("/m");
  s.translation_model.setValue("/m");
  EXPECT_EQ(text.count(), 1);
  s.translation_model.setValue("/m", AlwaysEmit);
  EXPECT_EQ(text.count(), 2);

  QSignalSpy repos(&s.newrepos, &Setting::valueChanged);
  QSettingsMap map = s.newrepos.value();
  s.newrepos.setValue(map);
  EXPECT_EQ(repos.count(), 0);
  map.first().name = "Renamed";
  s.newrepos.setValue(map);
  EXPECT_EQ(repos.count(), 1);
  EXPECT_EQ(other.newrepos.value().first().name, "Renamed");
}

ino_t inodeOf(const QString& path) {
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// A long-lived process (the window) compares a change with the file, not with what it read
// before: a value another process stored meanwhile is replaced, not taken for the one asked for.
TEST_F(SettingsTest, AChangeIsComparedWithTheFileNotWithAnEarlierRead) {
  const auto storedCores = [] {
    return QString::fromUtf8(testsupport::run(QUILLMERE_SETTINGS_PROBE, {"cores"})).section(' ', 0, 0).toUInt();
  };
  const unsigned mine = allowedProcessors(), theirs = mine == 4 ? 5 : 4;
  Settings s;
  ASSERT_EQ(s.cpu_cores.value(), mine);
  QSignalSpy spy(&s.cpu_cores, &Setting::valueChanged);
  testsupport::run(QUILLMERE_SETTINGS_PROBE, {"set-cores", QString::number(theirs)});
  ASSERT_EQ(storedCores(), theirs);
  EXPECT_TRUE(s.cpu_cores.setValue(mine));
  EXPECT_EQ(storedCores(), mine);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][1].toUInt(), mine);

  // The value asked for is the one stored already: nothing is written or announced, and this
  // process reads it from then on; written anyway when asked to.
  testsupport::run(QUILLMERE_SETTINGS_PROBE, {"set-cores", QString::number(theirs)});
  const ino_t before = inodeOf(settingsPath());
  EXPECT_TRUE(s.cpu_cores.setValue(theirs));
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(inodeOf(settingsPath()), before);
  EXPECT_EQ(s.cpu_cores.value(), theirs);
  EXPECT_TRUE(s.cpu_cores.setValue(theirs, AlwaysEmit));
  EXPECT_EQ(spy.count(), 2);
  EXPECT_NE(inodeOf(settingsPath()), before);
}

// What the file holds now decides, not its time, size or inode: on a file system with one-second
// times, another process's change within the second, of the same size, looks the same to them.
TEST_F(SettingsTest, AChangeSeesAnotherProcesssChangeThatKeepsTheFilesTimeAndSize) {
  QList<unsigned> values;
  for (const unsigned v : {2u, 3u, 4u, 5u})
    if (v != allowedProcessors()) values << v;
  const unsigned mine = values[0], theirs = values[1];
  const auto storedCores = [] {
    return QString::fromUtf8(testsupport::run(QUILLMERE_SETTINGS_PROBE, {"cores"})).section(' ', 0, 0).toUInt();
  };
  const QByteArray file = QFile::encodeName(settingsPath());
  Settings s;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(s.cpu_cores.setValue(mine, round == 0 ? EmitWhenChanged : AlwaysEmit));
    struct stat before;
    ASSERT_EQ(::stat(file.constData(), &before), 0);
    testsupport::run(QUILLMERE_SETTINGS_PROBE, {"set-cores", QString::number(theirs)});
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(::stat(file.constData(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(storedCores(), theirs);
    EXPECT_TRUE(s.cpu_cores.setValue(mine));
    EXPECT_EQ(storedCores(), mine);
  }
}

TEST_F(SettingsTest, StoredTextConvertsOnReading) {
  Settings s;
  QSettings raw(QSettings::NativeFormat, QSettings::UserScope, "Quillmere", "Quillmere");
  raw.setValue("cpu_cores", "8");
  raw.setValue("workspace", "lots");
  raw.setValue("split", "garbage");
  raw.sync();
  EXPECT_EQ(s.cpu_cores.value(), 8u);
  EXPECT_EQ(s.workspace.value(), 0u);
  EXPECT_EQ(int(s.split.value()), 0);
}

TEST_F(SettingsTest, TranslationSettingsIsASnapshot) {
  Settings s;
  s.cpu_cores.setValue(3);
  s.workspace.setValue(64);
  s.cache_translations.setValue(false);
  const TranslationSettings t = s.translationSettings();
  s.workspace.setValue(1024);
  EXPECT_EQ(t.cpu_cores, 3u);
  EXPECT_EQ(t.workspace, 64u);
  EXPECT_FALSE(t.cache_translations);
}

TEST_F(SettingsTest, ValuesSurviveARestart) {
  testsupport::run(QUILLMERE_SETTINGS_PROBE, {"write"});
  const QString read = QString::fromUtf8(testsupport::run(QUILLMERE_SETTINGS_PROBE, {"read"})).trimmed();
  EXPECT_EQ(read, "512 1 #04010203 probe-client Mine 2");
  Settings s;  // and this process reads the same storage
  EXPECT_EQ(s.workspace.value(), 512u);
  EXPECT_EQ(s.split.value(), Qt::Horizontal);
  EXPECT_EQ(s.alignment_color.value(), QColor(1, 2, 3, 4));
  EXPECT_EQ(s.newrepos.value().size(), 2);
  EXPECT_FALSE(s.newrepos.value().value("http://127.0.0.1/x.json").builtin);
  EXPECT_TRUE(QFile::exists(testsupport::sandbox() + "/config/Quillmere/Quillmere.conf"));
}

}  // namespace

namespace {

TEST_F(SettingsTest, WorkerCountsStayWithinTheProcessorsTheProcessMayUse) {
  const unsigned usable = allowedProcessors();
  ASSERT_GE(usable, 1u);
  EXPECT_EQ(Settings::usableProcessors(), usable);
  Settings s;
  for (const auto& [stored, used] : {std::pair<unsigned, unsigned>{5000, usable}, {0, 1}, {1, 1}, {usable, usable}}) {
    s.cpu_cores.setValue(stored);
    EXPECT_EQ(s.cpu_cores.value(), stored);  // the stored value stays as the user chose it
    EXPECT_EQ(s.translationSettings().cpu_cores, used) << stored;
  }
  if (usable < 2) GTEST_SKIP() << "one processor: pinning to two cannot be told apart";
  // A process pinned to two processors defaults to two workers and uses no more.
  testsupport::resetState();
  EXPECT_EQ(QString::fromUtf8(testsupport::run("/usr/bin/taskset", {"-c", "0,1", QUILLMERE_SETTINGS_PROBE, "cores"}))
                .trimmed(),
            "2 2");
  Settings().cpu_cores.setValue(5000);
  EXPECT_EQ(QString::fromUtf8(testsupport::run("/usr/bin/taskset", {"-c", "0,1", QUILLMERE_SETTINGS_PROBE, "cores"}))
                .trimmed(),
            "5000 2");
}

// Lines the toolkit's writer makes are sound; cut lines and lines that would run on are not.
TEST(SettingsScan, SoundAndDamagedLines) {
  struct Case {
    QByteArray line;
    bool sound;
  } cases[] = {
      {"[General]", true},
      {"; a comment", true},
      {"", true},
      {"cpu_cores=4", true},
      {"translation_model=/home/u/models/en-de", true},
      {"list=a, b, \"c,d\"", true},
      {"quoted=\" leading space\"", true},
      {"escaped=say \\\"hi\\\" \\\\", true},
      {"newrepos=@Variant(\\0\\0\\0\\x7f\\0\\0\\0)", true},
      {"newrepos=\"@Variant(\\0\\0\\0,\\x7f)\"", true},
      {"window_geometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)", true},
      {"at=@@plain text", true},
      {"empty=", true},
      {"translation_model=\"/home/u/models, en-de", false},
      {"continued=abc\\", false},
      {"newrepos=@Variant(\\0\\0\\0\\x7f\\0\\0", false},
      {"window_geometry=@ByteArray(\\x1\\xd9", false},
      {"garbage without an equals sign", false},
      {"=value without a key", false},
      {QByteArray("nul=a\0b", 7), false},
      {"[General", false},
      // The toolkit's reader ends a line at a carriage return and at a semicolon outside
      // quotation marks, and knows no '#' comments.
      {"cpu_cores=4\r", true},
      {"quoted=\"a;b\"", true},
      {"k=a;b", false},
      {"a;b=1", false},
      {"[a;b]", false},
      {"a\rb=1", false},
      {"# a comment", false},
      {"; a comment\rjunk", false},
      {"[a\"b]", false},
  };
  for (const Case& c : cases) {
    const SettingsScan scan = scanSettingsText("before=1\n" + c.line + "\nafter=2\n");
    EXPECT_EQ(scan.damaged.isEmpty(), c.sound) << c.line.toStdString();
    // The lines around a damaged one always stay.
    EXPECT_TRUE(scan.sound.startsWith("before=1\n")) << c.line.toStdString();
    EXPECT_TRUE(scan.sound.endsWith("after=2\n")) << c.line.toStdString();
  }
  EXPECT_EQ(scanSettingsText("a=1\nb=\"cut\nc=3\n").damaged, QStringList{"b"});
  EXPECT_EQ(scanSettingsText("a=1\nb=\"cut\nc=3\n").sound, "a=1\nc=3\n");
  EXPECT_EQ(scanSettingsText("a=1\njunk\n").damaged, QStringList{"line 2"});
}

// Everything the program stores reads back as written, and the file it leaves scans as sound.
TEST_F(SettingsTest, EveryKindOfValueRoundTripsThroughTheFile) {
  // Other than the default (the processors allowed): a value equal to it is not written to the file.
  const unsigned cores = allowedProcessors() == 7 ? 5 : 7;
  {
    Settings s;
    s.translation_model.setValue("/models/a, b; c = \"d\" \\ e @f ü");
    s.window_geometry.setValue(QByteArray("\x01\x00\xff)\n,\"", 7));
    s.alignment_color.setValue(QColor(1, 2, 3, 4));
    s.split.setValue(Qt::Horizontal);
    s.native_messaging_clients.setValue({"a@b", "{x}", "c,d"});
    QSettingsMap repos;
    repos.insert("http://127.0.0.1/a b.json",
                 Quillmere::Repository{"Mine; \"quoted\"", "http://127.0.0.1/a b.json", false});
    s.newrepos.setValue(repos);
    s.cpu_cores.setValue(cores);
  }
  const QByteArray text = readAll(settingsPath());
  const SettingsScan scan = scanSettingsText(text);
  EXPECT_TRUE(scan.damaged.isEmpty()) << scan.damaged.join(',').toStdString() << "\n" << text.toStdString();
  EXPECT_EQ(scan.keys, 7);
  Settings s;
  EXPECT_EQ(s.translation_model.value(), "/models/a, b; c = \"d\" \\ e @f ü");
  EXPECT_EQ(s.window_geometry.value(), QByteArray("\x01\x00\xff)\n,\"", 7));
  EXPECT_EQ(s.alignment_color.value(), QColor(1, 2, 3, 4));
  EXPECT_EQ(s.split.value(), Qt::Horizontal);
  EXPECT_EQ(s.native_messaging_clients.value(), (QSet<QString>{"a@b", "{x}", "c,d"}));
  EXPECT_EQ(s.newrepos.value().first().name, "Mine; \"quoted\"");
  EXPECT_EQ(s.cpu_cores.value(), cores);
}

// A cut value costs that key alone: the next key is read, the damage reported once, and the
// next write keeps the rest.
TEST_F(SettingsTest, ADamagedValueIsDroppedAloneAndReportedOnce) {
  {
    Settings s;  // the folder and the store exist
    s.workspace.setValue(300);
  }
  const QByteArray damaged =
      "[General]\ncpu_cores=3\ntranslation_model=\"/models/en-de\nworkspace=64\n"
      "newrepos=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x15QMap<QString\nsplit=1\n";
  {
    QFile f(settingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(damaged);
  }
  QStringList seen;
  warnings = &seen;
  qInstallMessageHandler(collect);
  {
    Settings s;
    EXPECT_EQ(s.cpu_cores.value(), 3u);
    EXPECT_EQ(s.workspace.value(), 64u);
    EXPECT_EQ(s.translation_model.value(), "");
    EXPECT_EQ(s.split.value(), Qt::Horizontal);
    ASSERT_EQ(s.newrepos.value().size(), 1);  // the default again
    EXPECT_TRUE(s.newrepos.value().first().builtin);
    EXPECT_TRUE(s.show_alignment.setValue(true));
  }
  Settings again;
  qInstallMessageHandler(nullptr);
  warnings = nullptr;
  ASSERT_EQ(seen.size(), 2) << seen.join('\n').toStdString();
  EXPECT_TRUE(seen[0].contains(settingsPath()) && seen[0].contains("translation_model")) << seen[0].toStdString();
  EXPECT_TRUE(seen[1].contains("newrepos")) << seen[1].toStdString();
  EXPECT_EQ(again.cpu_cores.value(), 3u);
  EXPECT_EQ(again.workspace.value(), 64u);
  EXPECT_TRUE(again.show_alignment.value());
  const QByteArray text = readAll(settingsPath());
  EXPECT_TRUE(text.contains("cpu_cores=3\n") && text.contains("workspace=64\n") && text.contains("split=1\n"))
      << text.toStdString();
  EXPECT_EQ(readAll(settingsPath() + ".damaged"), damaged);
}

// Damage made after the start (by hand, by another program) costs the damaged line alone at the
// next write too: the toolkit would refuse to write such a file, or read a cut value into the
// next key.
TEST_F(SettingsTest, DamageMadeWhileRunningIsDroppedAtTheNextWrite) {
  Settings s;
  s.workspace.setValue(300);
  const QByteArray damaged = "[General]\ncpu_cores=3\njunk\ntranslation_model=\"/m\nworkspace=64\n";
  {
    QFile f(settingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(damaged);
  }
  EXPECT_TRUE(s.show_alignment.setValue(true)) << s.lastWriteError().toStdString();
  const QByteArray text = readAll(settingsPath());
  EXPECT_EQ(scanSettingsText(text).damaged, QStringList());
  EXPECT_TRUE(text.contains("\ncpu_cores=3\n") && text.contains("\nworkspace=64\n") &&
              text.contains("\nshow_alignment=true\n") && !text.contains("translation_model"))
      << text.toStdString();
  EXPECT_EQ(readAll(settingsPath() + ".damaged"), damaged);
}

// A write the disk refuses changes nothing, says why and announces nothing.
TEST_F(SettingsTest, AWriteThatFailsChangesNothing) {
  Settings s;
  s.workspace.setValue(256);
  const QString folder = testsupport::sandbox() + "/config/Quillmere";
  const QByteArray before = readAll(settingsPath());
  testsupport::SmallDisk disk(folder);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  {
    QFile f(settingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(before);
  }
  disk.fill();
  QSignalSpy spy(&s.workspace, &Setting::valueChanged);
  EXPECT_FALSE(s.workspace.setValue(1024));
  EXPECT_EQ(s.lastWriteError(), "Couldn't save the settings in " + settingsPath() + ": No space left on device");
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(s.workspace.value(), 256u);
  EXPECT_EQ(readAll(settingsPath()), before);
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), (QStringList{".filler", "Quillmere.conf"}));

  // Setting the value the file holds needs nothing of the disk, full or read-only: it succeeds,
  // silently, and leaves no lock file, also as the first change of a store that has not yet
  // changed anything (a window that starts on such a disk).
  for (const bool readOnly : {false, true}) {
    if (readOnly) {
      ASSERT_TRUE(disk.makeReadOnly());
    }
    const QString warned = s.lastWriteError();
    EXPECT_TRUE(s.workspace.setValue(256));
    EXPECT_TRUE(s.native_messaging_clients.update([](QSet<QString> clients) { return clients; }));
    EXPECT_EQ(s.lastWriteError(), warned);
    Settings fresh;
    EXPECT_TRUE(fresh.workspace.setValue(256)) << fresh.lastWriteError().toStdString();
    EXPECT_EQ(fresh.lastWriteError(), "");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(readAll(settingsPath()), before);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), (QStringList{".filler", "Quillmere.conf"}));
  }
}

// The window and the command line run at once: a change made by one process is never lost to
// another's write, whether both change one key or each its own.
TEST_F(SettingsTest, ProcessesWritingAtOnceKeepEachOthersChanges) {
  {
    const QStringList first = clientIds("a", 20), second = clientIds("b", 20);
    QProcess a, b;
    startRuns(a, QUILLMERE_PROGRAM, "--allow-client", first);
    startRuns(b, QUILLMERE_PROGRAM, "--allow-client", second);
    expectSuccess(a);
    expectSuccess(b);
    EXPECT_EQ(listedClients(), builtinClientsAnd(first + second));
  }
  testsupport::resetState();
  {
    const QStringList ids = clientIds("c", 20);
    QStringList numbers, expected{Settings::kDefaultRepositoryUrl};
    for (int i = 1; i <= 20; ++i) {
      numbers << QString::number(i);
      expected << QString("http://127.0.0.1/r%1.json").arg(i);
    }
    QProcess clients, repositories;
    startRuns(clients, QUILLMERE_PROGRAM, "--allow-client", ids);
    startRuns(repositories, QUILLMERE_SETTINGS_PROBE, "add-repository", numbers);
    expectSuccess(clients);
    expectSuccess(repositories);
    EXPECT_EQ(listedClients(), builtinClientsAnd(ids));
    const QSettingsMap repos = Settings().newrepos.value();
    std::sort(expected.begin(), expected.end());  // the order of the map's keys
    EXPECT_EQ(repos.keys(), expected);
    EXPECT_EQ(repos.value("http://127.0.0.1/r20.json").name, "R20");
  }
}

// The settings are made beside their file, so a temporary folder that cannot take a file costs
// nothing; and nothing made on the way stays there.
TEST_F(SettingsTest, SavingNeedsNoTemporaryFolder) {
  const QString notAFolder = testsupport::sandbox() + "/not-a-folder";
  {
    QFile file(notAFolder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  testsupport::SmallDisk full(testsupport::sandbox() + "/full-temporary-folder");
  if (full.mounted()) full.fill();
  struct Restore {
    const bool set = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray tmpdir = qgetenv("TMPDIR");
    ~Restore() { set ? qputenv("TMPDIR", tmpdir) : qunsetenv("TMPDIR"); }
  } restore;
  struct Case {
    QString tmpdir;
    bool usable;
  } cases[] = {{notAFolder, true}, {full.path(), full.mounted()}};
  unsigned workspace = 200;
  for (const Case& c : cases) {
    if (!c.usable) continue;
    qputenv("TMPDIR", QFile::encodeName(c.tmpdir));
    Settings s;
    ++workspace;
    EXPECT_TRUE(s.workspace.setValue(workspace)) << c.tmpdir.toStdString() << ": " << s.lastWriteError().toStdString();
    EXPECT_TRUE(readAll(settingsPath()).contains(QString("\nworkspace=%1\n").arg(workspace).toUtf8()))
        << c.tmpdir.toStdString() << "\n"
        << readAll(settingsPath()).toStdString();
    EXPECT_EQ(QDir(QFileInfo(settingsPath()).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Quillmere.conf"})
        << c.tmpdir.toStdString();
  }
  if (!full.mounted())
    GTEST_SKIP() << "mounting a full temporary folder needs root: only a file in its place was tried";
}

}  // namespace

namespace {

struct Ended {
  bool ended = false;
  int code = -1;
  QString out, err;
};

// A run that must end on its own: one still waiting after 20 s is killed and reported.
Ended runBounded(const QStringList& arguments) {
  QProcess p;
  p.start(QUILLMERE_PROGRAM, arguments);
  p.closeWriteChannel();
  Ended r;
  r.ended = p.waitForFinished(20000);
  if (!r.ended) p.kill(), p.waitForFinished();
  r.code = p.exitCode();
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// What is at a path, links not followed: its type and, for a device, which one.
QString nodeAt(const QString& path) {
  struct stat st;
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return "nothing";
  return S_ISFIFO(st.st_mode)  ? "fifo"
         : S_ISCHR(st.st_mode) ? "character device " + QString::number(st.st_rdev)
         : S_ISDIR(st.st_mode) ? "folder"
         : S_ISLNK(st.st_mode) ? "link to " + QFileInfo(path).symLinkTarget()
         : S_ISREG(st.st_mode) ? "file"
                               : "other";
}

// A settings file that is a pipe, a device or a folder, itself or behind a link, is never opened
// as such nor replaced: a change is refused at once, naming the file, and a command that only
// reads works on the defaults. The devices are made here, so that a fault cannot replace the
// system's own; without root only a link to the system's null device is tried, which a
// process without root could not replace.
TEST_F(SettingsTest, ASettingsFileThatIsNotARegularFileIsRefusedAtOnce) {
  const QString path = settingsPath(), elsewhere = testsupport::sandbox() + "/elsewhere";
  // Found without the toolkit's settings object, which opens the file as it is made.
  EXPECT_EQ(settingsFilePath(),
            QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quillmere", "Quillmere").fileName());
  const bool root = ::geteuid() == 0;
  const auto fifo = [](const QString& at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; };
  const auto device = [](const QString& at) {
    return ::mknod(QFile::encodeName(at).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  };
  const auto linked = [&](const std::function<bool(const QString&)>& make) {
    return [=] { return make(elsewhere + "/node") && QFile::link(elsewhere + "/node", path); };
  };
  struct Case {
    const char* what;
    std::function<bool()> make;
    bool tried;
  } cases[] = {
      {"a FIFO", [&] { return fifo(path); }, true},
      {"a link to a FIFO", linked(fifo), true},
      {"a character device", [&] { return device(path); }, root},
      {"a link to a character device", linked(device), root},
      {"a link to the null device", [&] { return QFile::link("/dev/null", path); }, !root},
      {"a folder", [&] { return QDir().mkdir(path); }, true},
  };
  const QSet<QString> builtin = Settings::builtinClients();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.tried) {
      std::cout << c.what << " is not tried " << (root ? "as root\n" : "without root\n");
      continue;
    }
    QFile::remove(path);
    QDir(elsewhere).removeRecursively();
    QDir().mkpath(elsewhere);
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(c.make());
    const QString before = nodeAt(path), target = nodeAt(elsewhere + "/node");

    Ended r = runBounded({"--allow-client", "refused@clients.test"});
    EXPECT_TRUE(r.ended) << "--allow-client waited";
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Couldn't save the settings in " + path + ": it is not a regular file"))
        << r.err.toStdString();
    r = runBounded({"-l"});
    EXPECT_TRUE(r.ended) << "-l waited";
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    r = runBounded({"--list-clients"});
    EXPECT_TRUE(r.ended) << "--list-clients waited";
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()), builtin) << r.out.toStdString();
    EXPECT_EQ(nodeAt(path), before);
    EXPECT_EQ(nodeAt(elsewhere + "/node"), target);
    QFile::remove(path);
    QDir().rmdir(path);
  }

  // A link to a regular file is written through, and stays a link.
  QDir().mkpath(elsewhere);
  {
    QFile target(elsewhere + "/Quillmere.conf");
    ASSERT_TRUE(target.open(QIODevice::WriteOnly | QIODevice::Truncate));
    target.write("[General]\nworkspace=300\n");
  }
  QFile::remove(path);
  ASSERT_TRUE(QFile::link(elsewhere + "/Quillmere.conf", path));
  Ended r = runBounded({"--allow-client", "linked@clients.test"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(nodeAt(path), "link to " + elsewhere + "/Quillmere.conf");
  EXPECT_TRUE(readAll(elsewhere + "/Quillmere.conf").contains("\nworkspace=300\n"));
  r = runBounded({"--list-clients"});
  EXPECT_TRUE(r.out.contains("linked@clients.test\n")) << r.out.toStdString();
  QFile::remove(path);
}

// Something other than a regular file where the settings lock belongs, itself or behind a link,
// is never opened as the lock nor waited on: a change is refused at once, naming it, and a start
// that finds damage to repair goes on without the repair. It is left as it is.
TEST_F(SettingsTest, ALockThatIsNotARegularFileIsRefusedAtOnce) {
  const QString path = settingsPath(), lock = path + ".lock", elsewhere = testsupport::sandbox() + "/elsewhere";
  const QByteArray settings = "[General]\nworkspace=300\n";
  const auto write = [](const QString& at, const QByteArray& text) {
    QFile f(at);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
  };
  struct Case {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"a FIFO", [&] { return ::mkfifo(QFile::encodeName(lock).constData(), 0600) == 0; }},
      {"a folder", [&] { return QDir().mkdir(lock); }},
      {"a link to a file",
       [&] { return write(elsewhere + "/file", "the user's") && QFile::link(elsewhere + "/file", lock); }},
      {"a link to nothing", [&] { return QFile::link(elsewhere + "/nothing", lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(elsewhere).removeRecursively();
    QDir().mkpath(elsewhere);
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(write(path, settings));
    ASSERT_TRUE(c.make());
    const QString before = nodeAt(lock);

    Ended r = runBounded({"--allow-client", "refused@clients.test"});
    EXPECT_TRUE(r.ended) << "--allow-client waited";
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    const QString reason = "its lock file " + lock + " is not a regular file";
    EXPECT_EQ(r.err.count("Couldn't save the settings in " + path + ": " + reason), 1) << r.err.toStdString();
    EXPECT_EQ(readAll(path), settings);

    ASSERT_TRUE(write(path, settings + "junk\n"));
    r = runBounded({"-l"});
    EXPECT_TRUE(r.ended) << "-l waited";
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Couldn't repair the settings file " + path + ": " + reason)) << r.err.toStdString();
    EXPECT_EQ(nodeAt(lock), before);
    if (QFile::exists(elsewhere + "/file")) {
      EXPECT_EQ(readAll(elsewhere + "/file"), "the user's");
    }
    // The tests' own reset writes through the toolkit's lock, which a FIFO would stall.
    QFile::remove(lock);
    QDir().rmdir(lock);
  }
}

}  // namespace

namespace {

QByteArray pythonRandomBytes(int seed) {
  return testsupport::run("/usr/bin/python3",
                          {"-c", QString("import random,sys; random.seed(%1); sys.stdout.buffer.write(bytes("
                                         "random.randrange(256) for _ in range(random.randrange(1,400))))")
                                     .arg(seed)});
}

// Bytes drawn from `alphabet` (all 256 when empty), with one NUL byte among them: the toolkit's
// writer never writes one, so the file is damaged whatever else it holds.
QByteArray seededBytes(unsigned seed, const QByteArray& alphabet) {
  std::mt19937 random(seed);
  QByteArray bytes(int(std::uniform_int_distribution<int>(1, 400)(random)), '\0');
  for (char& c : bytes)
    c = alphabet.isEmpty() ? char(std::uniform_int_distribution<int>(0, 255)(random))
                           : alphabet[std::uniform_int_distribution<int>(0, alphabet.size() - 1)(random)];
  bytes.insert(std::uniform_int_distribution<int>(0, bytes.size())(random), '\0');
  return bytes;
}

// A settings file of any bytes (a disk fault, a stray write) is kept aside as it was, and the
// change that finds it succeeds on what can still be read.
TEST_F(SettingsTest, ASettingsFileOfRandomBytesIsKeptAsideAndTheChangeSucceeds) {
  struct Case {
    QString what;
    QByteArray bytes;
  };
  std::vector<Case> cases;
  for (const int seed : {1, 19, 24, 2, 3})
    cases.push_back({QString("python seed %1").arg(seed), pythonRandomBytes(seed)});
  // Rich in what the settings syntax gives a meaning to: line ends of both kinds, comments,
  // sections, quotes and escapes.
  const QByteArray syntax = "\r\n;=[]\"\\@,ab ";
  for (unsigned seed = 1; seed <= 12; ++seed) {
    cases.push_back({QString("any bytes, seed %1").arg(seed), seededBytes(seed, {})});
    cases.push_back({QString("syntax bytes, seed %1").arg(seed), seededBytes(seed, syntax)});
  }
  const QString path = settingsPath();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what.toStdString());
    QFile::remove(path + ".damaged");
    QDir().mkpath(QFileInfo(path).path());
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      ASSERT_EQ(f.write(c.bytes), c.bytes.size());
    }
    const QString id = QString("r%1@clients.test").arg(++number);
    Ended r = runBounded({"--allow-client", id});
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(path)) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains("Couldn't save")) << r.err.toStdString();
    EXPECT_EQ(readAll(path + ".damaged"), c.bytes);
    r = runBounded({"--list-clients"});
    EXPECT_TRUE(r.out.contains(id + "\n")) << r.out.toStdString();
  }
}

}  // namespace

namespace {

// A lock file that is also another file, by a hard link, is never written into: it is replaced,
// and the file it shared its content with stays byte for byte, the settings among them.
TEST_F(SettingsTest, ALockFileThatIsAHardLinkIsReplacedNotWrittenInto) {
  const QString path = settingsPath(), lock = path + ".lock", other = testsupport::sandbox() + "/other-file";
  struct Case {
    const char* what;
    QString linkedTo;
  } cases[] = {{"linked to another file", other}, {"linked to the settings file", path}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::resetState();
    QFile::remove(lock);
    ASSERT_EQ(runBounded({"--allow-client", "kept@clients.test"}).code, 0);
    {
      Settings s;
      ASSERT_TRUE(s.workspace.setValue(300));
    }
    {
      QFile f(other);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write("the user's own file\n");
    }
    const QByteArray otherBefore = readAll(other);
    ASSERT_EQ(::link(QFile::encodeName(c.linkedTo).constData(), QFile::encodeName(lock).constData()), 0);

    const QString id = QString("new%1@clients.test").arg(++number);
    Ended r = runBounded({"--allow-client", id});
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("The settings lock file " + lock)) << r.err.toStdString();
    EXPECT_EQ(readAll(other), otherBefore);
    EXPECT_FALSE(QFileInfo::exists(lock));
    EXPECT_EQ(listedClients(), builtinClientsAnd({"kept@clients.test", id}));
    EXPECT_EQ(QString::fromUtf8(testsupport::run(QUILLMERE_SETTINGS_PROBE, {"read"})).section(' ', 0, 0), "300");
    EXPECT_TRUE(scanSettingsText(readAll(path)).damaged.isEmpty()) << readAll(path).toStdString();
  }
}

}  // namespace

namespace {

QStringList manifestList(const QString& path, const char* key) {
  QStringList list;
  for (const QJsonValue& v : QJsonDocument::fromJson(readAll(path)).object().value(key).toArray()) list << v.toString();
  return list;
}

// A Chromium extension id, 32 letters from a to p, numbered.
QString chromiumId(int number) {
  QString id(32, 'a');
  for (int i = 0; number > 0; ++i, number /= 16) id[31 - i] = QChar('a' + number % 16);
  return id;
}

// Whether `watch` (inotify) reports an entry of that name within 20 s.
bool reports(int watch, const QByteArray& name) {
  alignas(struct inotify_event) char buffer[4096];
  QElapsedTimer clock;
  clock.start();
  struct pollfd ready = {watch, POLLIN, 0};
  while (clock.elapsed() < 20000 && ::poll(&ready, 1, 20000) > 0) {
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->len && QByteArray(event->name) == name) return true;
      at += ssize_t(sizeof(struct inotify_event)) + event->len;
    }
  }
  return false;
}

// A writer is stopped as it lets go of the settings lock (its lock file goes then), another
// writer changes the clients meanwhile, then the first goes on: the manifests list both, each in
// its browser's form, for every writer writes them from the stored set before it lets go.
TEST_F(SettingsTest, AWriterHeldUpAfterItsChangeLeavesTheManifestsOfTheStoredClients) {
  const QString config = testsupport::sandbox() + "/config", folder = config + "/Quillmere";
  const QStringList firefox{folder + "/quillmere-firefox.json",
                            testsupport::sandbox() + "/.mozilla/native-messaging-hosts/quillmere.json"},
      chromium{folder + "/quillmere-chromium.json", config + "/chromium/NativeMessagingHosts/quillmere.json",
               config + "/google-chrome/NativeMessagingHosts/quillmere.json"};
  QDir().mkpath(folder);
  int number = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const QString held = QString("held%1@clients.test").arg(++number), later = chromiumId(++number);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_DELETE), 0);
    QProcess first;
    first.start(QUILLMERE_PROGRAM, {"--allow-client", held});
    ASSERT_TRUE(first.waitForStarted());
    const bool letGo = reports(watch, "Quillmere.conf.lock");
    ::kill(pid_t(first.processId()), SIGSTOP);
    ::close(watch);
    ASSERT_TRUE(letGo) << "the first writer never let go of the lock";
    const Ended second = runBounded({"--allow-client", later});
    ::kill(pid_t(first.processId()), SIGCONT);
    EXPECT_EQ(second.code, 0) << second.err.toStdString();
    expectSuccess(first);

    const QSet<QString> stored = listedClients();
    ASSERT_TRUE(stored.contains(held) && stored.contains(later));
    QStringList extensions, origins;
    for (const QString& id : stored) {
      if (id.contains('@'))
        extensions << id;
      else
        origins << "chrome-extension://" + id + "/";
    }
    extensions.sort();
    origins.sort();
    for (const QString& path : firefox) {
      QStringList listed = manifestList(path, "allowed_extensions");
      listed.sort();
      EXPECT_EQ(listed, extensions) << path.toStdString();
    }
    for (const QString& path : chromium) {
      QStringList listed = manifestList(path, "allowed_origins");
      listed.sort();
      EXPECT_EQ(listed, origins) << path.toStdString();
    }
  }
}

}  // namespace
