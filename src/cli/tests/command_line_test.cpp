#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_line_iface.h"
#include "files/atomic_file.h"
#include "files/atomic_file_testing.h"
#include "files/tests/test_support.h"
#include "host_support.h"
#include "model_management/install_lock.h"
#include "settings/settings.h"

namespace {
using testsupport::dataDirectory;
using testsupport::sandbox;

struct Outcome {
  int code = -1;
  QByteArray out;
  QString err;
};

Outcome program(const QString& executable, const QStringList& args, const QString& workdir = {},
                const QByteArray& input = {}) {
  QProcess p;
  if (!workdir.isEmpty()) p.setWorkingDirectory(workdir);
  p.start(executable, args);
  EXPECT_TRUE(p.waitForStarted(10000));
  p.write(input);
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000)) << args.join(' ').toStdString();
  return {p.exitCode(), p.readAllStandardOutput(), QString::fromUtf8(p.readAllStandardError())};
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A model's id worked out here: the short name, then h = 31 h + u over the list URL's UTF-16 units.
QString idOf(const QString& shortName, const QString& repositoryUrl) {
  quint32 h = 0;
  for (const QChar c : repositoryUrl) h = 31 * h + c.unicode();
  return shortName + QString::number(h);
}

QStringList sortedLines(const QByteArray& text) {
  QStringList lines = QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
  lines.sort();
  return lines;
}

QStringList folders(const QString& dir) { return QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden); }

// A program whose standard input is a pipe that the test keeps open, so that it is still
// running, waiting for more text, when the test signals it.
class Running {
public:
  Running(const QString& executable, const QStringList& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    in_ = fds[1];
    QList<QByteArray> words{QFile::encodeName(executable)};
    for (const QString& a : args) words << a.toUtf8();
    std::vector<char*> argv;
    for (QByteArray& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fds[0], 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    // The test's own dispositions must not decide: an ignored SIGHUP would stay ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    posix_spawnattr_setsigmask(&attributes, &defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[0]);
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
  }
  bool started() const { return pid_ > 0; }
  void feed(const QByteArray& text) { ASSERT_TRUE(writeAllTo(in_, text.constData(), text.size())); }

  // Polls until the process holds a file in `dir` with bytes in it; false when it ends first.
  bool writingInto(const QString& dir) {
    const QByteArray prefix = QFile::encodeName(dir) + "/", fds = "/proc/" + QByteArray::number(pid_) + "/fd/";
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000 && ::waitpid(pid_, &status_, WNOHANG) == 0) {
      DIR* open = ::opendir(fds.constData());
      bool writing = false;
      while (const dirent* fd = open && !writing ? ::readdir(open) : nullptr) {
        char target[4096];
        const QByteArray link = fds + fd->d_name;
        const ssize_t length = ::readlink(link.constData(), target, sizeof target);
        struct stat st;
        writing = length > prefix.size() && QByteArray(target, int(length)).startsWith(prefix) &&
                  ::stat(link.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
      }
      if (open) ::closedir(open);
      if (writing) return true;
      QThread::msleep(1);
    }
    return false;
  }

  // Writes what the process may not all read: false once it has stopped reading.
  bool offer(const QByteArray& text) { return writeAllTo(in_, text.constData(), text.size()); }

  // The wait status once the process has ended by itself, its input still open; -1 when it is
  // still running after a minute.
  int waitForExit() {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      QThread::msleep(5);
    }
    return -1;
  }

  // The wait status once the signal has ended the process.
  int signalAndWait(int signal) {
    ::kill(pid_, signal);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = 0;
};

QStringList entries(const QString& dir) {
  QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  names.sort();
  return names;
}

QByteArray manyLines(int count) {
  QByteArray text;
  for (int i = 0; i < count; ++i) text += "The file could not be saved.\n";
  return text;
}

bool namelessFilesIn(const QString& dir) {
  const int fd = ::open(QFile::encodeName(dir).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

QByteArray linkTarget(const QString& path) {
  char target[4096];
  const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
  return length < 0 ? QByteArray("<not a link>") : QByteArray(target, int(length));
}

mode_t permissions(const QString& path) {
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

bool isDevice(const QString& path, mode_t kind) {
  struct stat st;
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

class CommandLineTest : public testsupport::AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    Settings settings;
    settings.newrepos.setValue({});
    hosttest::installFakeModel("en-de", "en-de-tiny", "en", "de");
    QDir(sandbox() + "/work").removeRecursively();
    QDir().mkpath(sandbox() + "/work");
    QFile::remove(sandbox() + "/.mozilla");
    QDir(sandbox() + "/.mozilla").removeRecursively();
  }
  QString work(const QString& name) const { return sandbox() + "/work/" + name; }
};

TEST_F(CommandLineTest, ExitStatuses) {
  const QString outside = sandbox() + "/outside";
  struct Case {
    QStringList args;
    int code;
    const char* says;
    std::function<void()> prepare;
    QString workdir;
  } cases[] = {
      {{"-l"}, 0, "", {}, {}},
      {{"--list-clients"}, 0, "", {}, {}},
      {{"-l", "-m", "nope"}, 0, "", {}, {}},
      {{"-m", "nope"}, 1, "We could not find a model identified as: nope . Use Quillmere -l", {}, {}},
      {{"--allow-client"}, 1, "No client ids specified", {}, {}},
      {{"--remove-client"}, 1, "No client ids specified", {}, {}},
      // Decided on the set as stored; the ids that were allowed go all the same.
      {{"--remove-client", "quillmere-browser@quillmere.app", "never@clients.test"}, 1,
       "Not an allowed client, so not removed: never@clients.test (--list-clients lists them)\n", {}, {}},
      {{"--allow-client", "not an id"}, 1, "Not a browser extension id: not an id", {}, {}},
      // Arguments that are no option go only with the client options. The window is refused too,
      // before it needs a display (there is none here).
      {{"-m", "en-de-tiny", "notes.txt"}, 1,
       "Unexpected argument: notes.txt. Only --allow-client and --remove-client take arguments besides options "
       "(client ids). To translate a file, name it with -i, as in: Quillmere -m en-de-tiny -i notes.txt\n", {}, {}},
      {{"-l", "notes.txt"}, 1, "Unexpected argument: notes.txt.", {}, {}},
      {{"--plugin", "notes.txt"}, 1, "Unexpected argument: notes.txt.", {}, {}},
      {{"my notes.txt"}, 1, "Unexpected argument: my notes.txt. Only", {}, {}},
      {{"--debug", "it's.txt"}, 1, "as in: Quillmere -m <model> -i 'it'\\''s.txt'\n", {}, {}},
      {{"--update-manifests"}, 1, "Cannot create directory:",
       [] { writeFile(sandbox() + "/.mozilla", "in the way"); }, {}},
      {{"-i", "in.txt"}, 2, "nothing for us to do", {}, {}},
      {{"-m", "en-de-tiny", "-i", "/nonexistent/in.txt"}, 3,
       "Couldn't open input file:/nonexistent/in.txt: No such file or directory", {}, {}},
      {{"-m", "en-de-tiny", "-o", "/nonexistent/out.txt"}, 4,
       "Couldn't open output file:/nonexistent/out.txt: No such file or directory", {}, {}},
      {{"-r", "nope"}, 6, "Unable to find 'nope' in the list of available models. Available models:\n"
                          "en-de type base; To remove do -r en-de-tiny", {}, {}},
      {{"-r", "outside-model"}, 7,
       "Unable to remove model outside-model from the local machine. Perhaps it is not managed by Quillmere?",
       [outside] {
         QDir().mkpath(outside + "/m");
         writeFile(outside + "/m/model_info.json",
                   R"({"shortName":"outside-model","src":"a","trg":"b","type":"t","version":1,"API":1})");
       },
       outside},
      {{"-m", "en-de-tiny"}, 22, "holds no configuration file config.kwantmul8bitalpha.yml", {}, {}},
      {{"-d", "nope"}, 22, "No model repository is configured", {}, {}},
      {{"-a"}, 22, "No model repository is configured", {}, {}},
      {{"chrome-extension://stranger/"}, 128, "not known to Quillmere", {}, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.prepare) c.prepare();
    const Outcome r = program(QUILLMERE_PROGRAM, c.args, c.workdir);
    EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.says)) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
    EXPECT_FALSE(r.err.contains('"')) << "quoted: " << r.err.toStdString();
  }
}

// Only the first action given runs, so a client option after another one would be dropped with
// its ids: the line is refused with status 1, naming what would run and what would be ignored,
// and nothing runs (no listing, no translation of standard input, no change of the clients).
TEST_F(CommandLineTest, AClientOptionThatWouldNotRunIsRefused) {
  ASSERT_EQ(program(QUILLMERE_PROGRAM, {"--allow-client", "a@x.test"}).code, 0);
  const QByteArray clients = program(QUILLMERE_PROGRAM, {"--list-clients"}).out;
  ASSERT_TRUE(clients.contains("a@x.test\n"));
  const QString own = " Give each action a call of its own.";
  const struct {
    QStringList args;
    QString says;
  } cases[] = {
      {{"-m", "en-de-tiny", "notes.txt", "--remove-client"},
       "Only one action runs per call: -m would run, and --remove-client notes.txt would be ignored." + own +
           " To translate a file, name it with -i, as in: Quillmere -m en-de-tiny -i notes.txt\n"},
      {{"--allow-client", "-l", "d1@x.test"},
       "Only one action runs per call: -l would run, and --allow-client d1@x.test would be ignored." + own + "\n"},
      {{"--remove-client", "a@x.test", "--remove-model", "en-de-tiny"},
       "-r would run, and --remove-client a@x.test would be ignored."},
      {{"--allow-client", "d1@x.test", "--remove-client", "a@x.test"},
       "--allow-client would run, and --remove-client would be ignored."},
      {{"-d", "x", "--allow-client"}, "-d would run, and --allow-client would be ignored."},
      {{"-a", "--remove-client", "--allow-client", "d1@x.test"},
       "-a would run, and --allow-client --remove-client d1@x.test would be ignored."},
  };
  for (const auto& c : cases) {
    const Outcome r = program(QUILLMERE_PROGRAM, c.args, {}, "The file could not be saved.\n");
    EXPECT_EQ(r.code, 1) << c.args.join(' ').toStdString() << "\n" << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
  }
  EXPECT_EQ(sortedLines(program(QUILLMERE_PROGRAM, {"--list-clients"}).out), sortedLines(clients));
  EXPECT_TRUE(program(QUILLMERE_PROGRAM, {"-l"}).out.contains("-m en-de-tiny\n"));
  // On its own, or where it comes first, a client option acts on every id.
  const Outcome added = program(QUILLMERE_PROGRAM, {"--allow-client", "d1@x.test", "e1@x.test", "--list-clients"});
  EXPECT_EQ(added.code, 0) << added.err.toStdString();
  EXPECT_EQ(sortedLines(program(QUILLMERE_PROGRAM, {"--list-clients"}).out),
            sortedLines(clients + "d1@x.test\ne1@x.test\n"));
}

TEST_F(CommandLineTest, TranslatesFilesAndPipesInChunks) {
  // Blank lines, both line ends and text beyond ASCII; the stand-in engine upper-cases ASCII only.
  QByteArray input, expected;
  for (int i = 0; i < 645; ++i) {
    const QByteArray line = i % 7 == 3 ? QByteArray() : "line " + QByteArray::number(i) + " \xc3\xbc";
    input += line + (i % 2 ? "\r\n" : "\n");
    expected += (i % 7 == 3 ? QByteArray() : "LINE " + QByteArray::number(i) + " \xc3\xbc") + "\n";
  }
  writeFile(work("in.txt"), input);
  writeFile(work("out.txt"), "old content");
  Outcome r = program(QUILLMERE_PROBE, {"-m", "en-de-tiny", "-i", work("in.txt"), "-o", work("out.txt")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(readFile(work("out.txt")), expected);
  EXPECT_EQ(QDir(sandbox() + "/work").entryList(QDir::Files), (QStringList{"in.txt", "out.txt"}));

  r = program(QUILLMERE_PROBE, {"-m", "en-de-tiny"}, {}, input);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, expected);

  r = program(QUILLMERE_PROBE, {"-m", "en-de-tiny"}, {}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.isEmpty());
}

// A pipe named by -i is translated as it comes, as standard input is: the first chunk is
// written while the pipe is still open.
TEST_F(CommandLineTest, AnInputPipeIsTranslatedAsItComes) {
  const QString dir = work("out");
  QDir().mkpath(dir);
  Running run(QUILLMERE_PROBE, {"-m", "en-de-tiny", "-i", "/dev/stdin", "-o", dir + "/out.txt"});
  ASSERT_TRUE(run.started());
  run.feed(manyLines(700));
  EXPECT_TRUE(run.writingInto(dir)) << "nothing was written while the pipe stayed open";
}

// The system calls that read `input`, put whole into a pipe beforehand and closed, under
// strace: the read() calls of the descriptor the program reads it from (standard input, or the
// one it opens for -i /dev/stdin); -1 when strace cannot run here, less on other failures.
int readCallsOfPipedInput(const QStringList& args, const QByteArray& input, const QString& out) {
  if (QProcess::execute("strace", {"-o", "/dev/null", "true"}) != 0) return -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -3;
  // The most a pipe may hold without privileges: more would wait for a reader for ever.
  if (input.size() > (1 << 20) || ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0 ||
      !writeAllTo(fds[1], input.constData(), input.size()))
    return -3;
  ::close(fds[1]);
  const QString log = out + ".strace";
  // A file a thread (-ff): with one file, a call that another thread interrupts is split over two
  // lines, and the descriptor that an open returned can stand on the second.
  QList<QByteArray> words{"strace",       "-ff", "-qq", "-e", "trace=openat,read", "-o", QFile::encodeName(log),
                          QUILLMERE_PROBE};
  for (const QString& a : args) words << a.toUtf8();
  std::vector<char*> argv;
  for (QByteArray& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The leak check cannot run under ptrace.
  QList<QByteArray> variables{"ASAN_OPTIONS=" + qgetenv("ASAN_OPTIONS") + ":detect_leaks=0"};
  for (char** v = environ; *v; ++v)
    if (std::strncmp(*v, "ASAN_OPTIONS=", 13) != 0) variables << *v;
  std::vector<char*> envp;
  for (QByteArray& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, fds[0], 0);
  const QByteArray outName = QFile::encodeName(out);
  posix_spawn_file_actions_addopen(&files, 1, outName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "strace", &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  ::close(fds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -2;
  QList<QByteArray> lines;
  const QFileInfo logInfo(log);
  for (const QString& name : QDir(logInfo.path()).entryList({logInfo.fileName() + ".*"}, QDir::Files)) {
    QFile trace(logInfo.path() + "/" + name);
    trace.open(QIODevice::ReadOnly);
    for (QByteArray line; !(line = trace.readLine()).isEmpty();) lines << line.trimmed();
  }
  const QRegularExpression opened("openat\\(AT_FDCWD, \"/dev/stdin\", [^)]*\\) = (\\d+)$");
  QByteArray fd = args.contains("-i") ? QByteArray() : QByteArray("0");
  for (const QByteArray& line : lines)
    if (const QRegularExpressionMatch match = opened.match(QString::fromUtf8(line)); match.hasMatch())
      fd = match.captured(1).toUtf8();
  int reads = 0;
  for (const QByteArray& line : lines)
    if (!fd.isEmpty() && line.startsWith("read(" + fd + ",")) ++reads;
  return reads;
}

// A pipe named by -i is read in blocks, as standard input is, not a byte per system call.
TEST_F(CommandLineTest, InputPipesAreReadInBlocks) {
  const QByteArray input = manyLines(20000);  // 580,000 bytes
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "-i /dev/stdin" : "standard input");
    QStringList args{"-m", "en-de-tiny"};
    if (named)
      args << "-i"
           << "/dev/stdin";
    const int reads = readCallsOfPipedInput(args, input, work("out.txt"));
    if (reads == -1) GTEST_SKIP() << "strace cannot run here (scripts/install-deps.sh test installs it)";
    EXPECT_GT(reads, 0);
    EXPECT_LE(reads, input.size() / 4096 + 2) << "fewer than 4 KiB a read";
    EXPECT_EQ(readFile(work("out.txt")), input.toUpper());
  }
}

// The program itself, over the engine and the committed model installed in the data folder.
TEST_F(CommandLineTest, TheProgramTranslatesWithTheEngine) {
  hosttest::copyReferenceModel("en-de");
  const QByteArray input = "Open file\nThe file could not be saved.\n\nShow all messages\n";
  const QByteArray expected = QByteArray::fromStdString(hosttest::referenceTranslation(input.toStdString()));
  ASSERT_FALSE(expected.trimmed().isEmpty());
  writeFile(work("in.txt"), input);
  Outcome r = program(QUILLMERE_PROGRAM, {"-m", "en-de-tiny", "-i", work("in.txt"), "-o", work("out.txt")});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(readFile(work("out.txt")), expected);

  r = program(QUILLMERE_PROGRAM, {"-m", "en-de-tiny"}, {}, input);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, expected);
}

// Lines that hold no sentence still come back, one for one, also across chunks.
TEST_F(CommandLineTest, BlankLinesComeBackAsLines) {
  hosttest::copyReferenceModel("en-de");
  const struct {
    QByteArray input, out;
  } cases[] = {
      {"\n\n\n", "\n\n\n"},
      {" \t\r\n\r\n  ", " \t\n\n  \n"},
      {QByteArray(700, '\n'), QByteArray(700, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.left(20).toHex(' ').toStdString());
    Outcome r = program(QUILLMERE_PROGRAM, {"-m", "en-de-tiny"}, {}, c.input);
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, c.out);
    writeFile(work("in.txt"), c.input);
    r = program(QUILLMERE_PROGRAM, {"-m", "en-de-tiny", "-i", work("in.txt"), "-o", work("out.txt")});
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(readFile(work("out.txt")), c.out);
  }
}

// Code units of `width` bytes, written out one by one in the byte order asked for.
QByteArray units(int width, bool bigEndian, std::initializer_list<char32_t> values) {
  QByteArray out;
  for (const char32_t unit : values)
    for (int k = 0; k < width; ++k) out += char(unit >> 8 * (bigEndian ? width - 1 - k : k) & 0xFF);
  return out;
}

// "abc\r\nä\n" in UTF-16 or UTF-32 with its byte-order mark.
QByteArray withByteOrderMark(int width, bool bigEndian) {
  return units(width, bigEndian, {0xFEFF, 'a', 'b', 'c', '\r', '\n', 0xE4, '\n'});
}

// Input that is not UTF-8 or holds a NUL byte, or is not whole UTF-16 or UTF-32 after such a
// byte-order mark, is refused with status 5, naming the line and where it stops: a file before any of it is translated (so a
// model that cannot load is never loaded), a stream (standard input, a pipe named by -i) at the
// chunk that holds the line, which is not translated. An existing output stays as it was. UTF-8
// with a byte-order mark, UTF-16 and UTF-32 are read; a byte-order mark alone is no line.
TEST_F(CommandLineTest, InputThatIsNotUtf8IsRefusedWhereItStops) {
  hosttest::installFakeModel("broken", "xx-broken", "xx", "zz");
  hosttest::installFakeModel("real", "en-de-real", "en", "de");
  hosttest::copyReferenceModel("real");
  const QString in = work("in %2.txt");  // a place marker that the message must not fill in
  // Line 500 holds a stray continuation byte; 499 lines of 29 bytes come before it.
  const QByteArray late = manyLines(499) + "x\x80y\n" + manyLines(10);
  const QByteArray firstChunk = manyLines(320).toUpper();
  const QString tail =
      " does not start a valid UTF-8 character. The input must be UTF-8; convert it first from the encoding it was "
      "written in, for example with iconv -f windows-1252 -t utf-8 (or -f latin1, utf-16le, shift_jis and so on; "
      "iconv -l lists them).\n";
  const QString nulTail =
      " is a NUL byte, which text never holds. Text with NUL bytes is often UTF-16 or UTF-32 written without its "
      "byte-order mark; convert it first, for example with iconv -f utf-16le -t utf-8 (or -f utf-16be, utf-32le, "
      "utf-32be, as it was written).\n";
  // As late as the stray byte above, a NUL byte.
  const QByteArray lateNul = manyLines(499) + QByteArray("x\0y\n", 4) + manyLines(10);
  enum Via { Pipe, File, FileThatIsAPipe };
  struct Case {
    Via via;
    QString executable, model;
    QByteArray input;
    int code;
    QByteArray out;  // on standard output, or in the -o file when the code is 0
    QString says;
  } cases[] = {
      {Pipe, QUILLMERE_PROGRAM, "en-de-real", "Der Gru\xdf ist sch\xf6n.\n", 5, "",
       "Line 1 of the standard input is not UTF-8: the byte 0xDF at offset 7 of the line (offset 7 of the input; "
       "offsets count bytes from 0)" +
           tail},
      {File, QUILLMERE_PROGRAM, "en-de-tiny", "Hallo.\r\n\xef\xbb\xbf\xc3\n", 5, "",
       "Line 2 of " + in + " is not UTF-8: the byte 0xC3 at offset 3 of the line (offset 11 of the input;"},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", late, 5, firstChunk,
       "Line 500 of the standard input is not UTF-8: the byte 0x80 at offset 1 of the line (offset 14472 of the "
       "input;"},
      {File, QUILLMERE_PROBE, "xx-broken", late, 5, "",
       "Line 500 of " + in + " is not UTF-8: the byte 0x80 at offset 1 of the line (offset 14472 of"},
      {FileThatIsAPipe, QUILLMERE_PROBE, "en-de-tiny", late, 5, firstChunk,
       "Line 500 of /dev/stdin is not UTF-8: the byte 0x80 at offset 1 of the line (offset 14472 of the input;"},
      // NUL bytes are valid UTF-8 but no text: UTF-16 and UTF-32 without their mark hold them.
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", units(2, false, {'a', 'b', '\n', 'c', '\n'}), 5, "",
       "Line 1 of the standard input is not text: the byte 0x00 at offset 1 of the line (offset 1 of the input; "
       "offsets count bytes from 0)" +
           nulTail},
      {File, QUILLMERE_PROBE, "xx-broken", units(2, true, {'a', '\n'}), 5, "",
       "Line 1 of " + in + " is not text: the byte 0x00 at offset 0 of the line (offset 0 of the input;"},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", "ok\n" + units(4, false, {'a', '\n'}), 5, "",
       "Line 2 of the standard input is not text: the byte 0x00 at offset 1 of the line (offset 4 of the input;"},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", lateNul, 5, firstChunk,
       "Line 500 of the standard input is not text: the byte 0x00 at offset 1 of the line (offset 14472 of the "
       "input;"},
      {File, QUILLMERE_PROBE, "xx-broken", lateNul, 5, "",
       "Line 500 of " + in + " is not text: the byte 0x00 at offset 1 of the line (offset 14472 of"},
      {FileThatIsAPipe, QUILLMERE_PROBE, "en-de-tiny", lateNul, 5, firstChunk,
       "Line 500 of /dev/stdin is not text: the byte 0x00 at offset 1 of the line (offset 14472 of the input;"},
      // Whichever comes first in the line is named.
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", QByteArray("ab\0\xff\n", 5), 5, "",
       "Line 1 of the standard input is not text: the byte 0x00 at offset 2 of the line"},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", QByteArray("ab\xff\0\n", 5), 5, "",
       "Line 1 of the standard input is not UTF-8: the byte 0xFF at offset 2 of the line"},
      // A byte-order mark is counted as it stands; a surrogate pair is not UTF-8, however encoded.
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", "\xef\xbb\xbfGru\xdf\n", 5, "",
       "Line 1 of the standard input is not UTF-8: the byte 0xDF at offset 6 of the line (offset 6 of"},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", "ok\n\xed\xa0\xbd\xed\xb8\x80\n", 5, "",
       "Line 2 of the standard input is not UTF-8: the byte 0xED at offset 0 of the line (offset 3 of"},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", "ok\nend \xe2\x82", 5, "",
       "Line 2 of the standard input is not UTF-8: the byte 0xE2 at offset 4 of the line (offset 7 of"},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", "\xef\xbb\xbfxyz\r\n\xc3\xa4\n", 0, "XYZ\n\xc3\xa4\n", ""},
      {File, QUILLMERE_PROBE, "en-de-tiny", "\xef\xbb\xbfxyz\r\n\xc3\xa4\n", 0, "XYZ\n\xc3\xa4\n", ""},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", withByteOrderMark(2, false), 0, "ABC\n\xc3\xa4\n", ""},
      {File, QUILLMERE_PROBE, "en-de-tiny", withByteOrderMark(2, true), 0, "ABC\n\xc3\xa4\n", ""},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", withByteOrderMark(4, true), 0, "ABC\n\xc3\xa4\n", ""},
      {File, QUILLMERE_PROBE, "en-de-tiny", withByteOrderMark(4, false), 0, "ABC\n\xc3\xa4\n", ""},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", "\xef\xbb\xbf", 0, "", ""},
      {File, QUILLMERE_PROBE, "en-de-tiny", "\xef\xbb\xbf", 0, "", ""},
      {File, QUILLMERE_PROBE, "en-de-tiny", units(2, false, {0xFEFF}), 0, "", ""},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", units(4, true, {0xFEFF}), 0, "", ""},
      // UTF-16 and UTF-32 that are not whole; offsets count the bytes as stored, the mark included.
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", units(2, false, {0xFEFF, 'o', 'k', '\n', 'x', 0xD83D, 'y', '\n'}), 5, "",
       "Line 2 of the standard input is not UTF-16LE: the high surrogate 0xD83D at offset 2 of the line (offset 10 "
       "of the input; offsets count bytes from 0) has no low surrogate after it. Text that starts with a UTF-16LE "
       "byte-order mark must be UTF-16LE throughout.\n"},
      {File, QUILLMERE_PROBE, "xx-broken", units(2, true, {0xFEFF, 0xDE00, 'a'}), 5, "",
       "Line 1 of " + in +
           " is not UTF-16BE: the low surrogate 0xDE00 at offset 2 of the line (offset 2 of the input; offsets "
           "count bytes from 0) has no high surrogate before it."},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", units(2, false, {0xFEFF, 'a', '\n', 0xD83D}), 5, "",
       "Line 2 of the standard input is not UTF-16LE: the high surrogate 0xD83D at offset 0 of the line (offset 6 of"},
      {File, QUILLMERE_PROBE, "en-de-tiny", units(2, true, {0xFEFF, 'a', 'b'}) + "A", 5, "",
       "Line 1 of " + in +
           " is not UTF-16BE: the last byte 0x41 at offset 6 of the line (offset 6 of the input; offsets count "
           "bytes from 0) is odd: UTF-16BE comes in pairs of bytes."},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", units(4, true, {0xFEFF, 'a', '\n', 0x110000}), 5, "",
       "Line 2 of the standard input is not UTF-32BE: the value 0x00110000 at offset 0 of the line (offset 12 of the "
       "input; offsets count bytes from 0) is past U+10FFFF, the last code point."},
      {File, QUILLMERE_PROBE, "en-de-tiny", units(4, false, {0xFEFF, 0xD800}), 5, "",
       "Line 1 of " + in +
           " is not UTF-32LE: the value 0x0000D800 at offset 4 of the line (offset 4 of the input; offsets count "
           "bytes from 0) is a surrogate, which UTF-32LE does not encode."},
      {Pipe, QUILLMERE_PROBE, "en-de-tiny", units(4, false, {0xFEFF, 'a'}) + "xyz", 5, "",
       "Line 1 of the standard input is not UTF-32LE: the last 3 bytes at offset 8 of the line (offset 8 of the "
       "input; offsets count bytes from 0) do not make a whole 4-byte unit."},
      // The pair that ends line 1 lies across the first 16 KiB of the file.
      {File, QUILLMERE_PROBE, "en-de-tiny",
       units(2, false, {0xFEFF}) + QByteArray(8191, 'a').replace("a", QByteArray("a\0", 2)) +
           units(2, false, {0xD83D, 0xDE00, '\n', 0xDC00, '\n'}),
       5, "",
       "Line 2 of " + in + " is not UTF-16LE: the low surrogate 0xDC00 at offset 0 of the line (offset 16390 of"},
  };
  for (const Case& c : cases) {
    for (const bool toFile : {false, true}) {
      const char* via[] = {" piped", " from a file", " from -i /dev/stdin"};
      SCOPED_TRACE(c.input.left(40).toHex(' ').toStdString() + via[c.via] + (toFile ? " into a file" : ""));
      QDir(work("")).removeRecursively();
      writeFile(work("keep.txt"), "keep me");
      QStringList args{"-m", c.model};
      if (c.via == File) writeFile(in, c.input);
      if (c.via != Pipe) args << "-i" << (c.via == File ? in : "/dev/stdin");
      if (toFile) args << "-o" << work("keep.txt");
      const Outcome r = program(c.executable, args, {}, c.via == File ? QByteArray() : c.input);
      EXPECT_EQ(r.code, c.code) << r.err.left(2000).toStdString();
      EXPECT_TRUE(r.err.contains(c.says)) << r.err.left(2000).toStdString();
      EXPECT_EQ(r.out, toFile ? QByteArray() : c.out);
      EXPECT_EQ(readFile(work("keep.txt")), toFile && c.code == 0 ? c.out : QByteArray("keep me"));
      QStringList files{"keep.txt"};
      if (c.via == File) files.prepend("in %2.txt");
      EXPECT_EQ(QDir(work("")).entryList(QDir::Files | QDir::Hidden), files);
    }
  }
}

// A line longer than 1 MiB (1,048,576 bytes of UTF-8, its end not counted), in whatever encoding
// it comes, is refused with status 5, naming it, as a line that is not UTF-8 is; a fault that
// comes before the limit is named first. A line of exactly the limit is translated.
TEST_F(CommandLineTest, ALineLongerThanTheLimitIsRefused) {
  const int limit = 1048576;
  const QByteArray most(limit, 'a');
  const QString in = work("in.txt");
  QByteArray umlauts;  // as many bytes in UTF-8 as the limit, in UTF-16LE with its mark
  for (int i = 0; i < limit / 2; ++i) umlauts += QByteArray("\xe4\x00", 2);
  const QString said =
      " is longer than 1048576 bytes in UTF-8, the longest line that is translated; it starts at offset ";
  enum Via { Pipe, File, FileThatIsAPipe };
  struct Case {
    Via via;
    QByteArray input;
    int code;
    QByteArray out;
    QString says;
  } cases[] = {
      {Pipe, most + "a", 5, "",
       "Line 1 of the standard input" + said +
           "0 of the input (offsets count bytes from 0). Break the text into shorter lines first: each line is "
           "translated as one text.\n"},
      {File, "ok\r\n" + most + "a\n", 5, "", "Line 2 of " + in + said + "4 of the input"},
      {FileThatIsAPipe, "ok\n" + most + "a", 5, "", "Line 2 of /dev/stdin" + said + "3 of the input"},
      {Pipe, most.left(limit - 1) + "\xc3\xa4", 5, "", "Line 1 of the standard input" + said + "0 of"},
      {Pipe, "\xff\xfe" + umlauts + QByteArray("a\x00", 2), 5, "", "Line 1 of the standard input" + said + "0 of"},
      {Pipe, most.left(limit - 1) + "\xff" + "aaaa\n", 5, "",
       "Line 1 of the standard input is not UTF-8: the byte 0xFF at offset 1048575 of the line"},
      {File, most + "a\xff\n", 5, "", "Line 1 of " + in + said + "0 of"},
      {Pipe, most + "\r\nb\n", 0, most.toUpper() + "\nB\n", ""},
      {File, most, 0, most.toUpper() + "\n", ""},
      {FileThatIsAPipe, "\xff\xfe" + umlauts + QByteArray("\r\x00\n\x00", 4), 0,
       QByteArray("\xc3\xa4").repeated(limit / 2) + "\n", ""},
  };
  for (const Case& c : cases) {
    for (const bool toFile : {false, true}) {
      const char* via[] = {" piped", " from a file", " from -i /dev/stdin"};
      SCOPED_TRACE(QByteArray::number(c.input.size()).toStdString() + " bytes, ending " +
                   c.input.right(6).toHex(' ').toStdString() + via[c.via] + (toFile ? " into a file" : ""));
      QDir(work("")).removeRecursively();
      writeFile(work("keep.txt"), "keep me");
      QStringList args{"-m", "en-de-tiny"};
      if (c.via == File) writeFile(in, c.input);
      if (c.via != Pipe) args << "-i" << (c.via == File ? in : "/dev/stdin");
      if (toFile) args << "-o" << work("keep.txt");
      const Outcome r = program(QUILLMERE_PROBE, args, {}, c.via == File ? QByteArray() : c.input);
      EXPECT_EQ(r.code, c.code) << r.err.left(2000).toStdString();
      EXPECT_TRUE(r.err.contains(c.says)) << r.err.left(2000).toStdString();
      EXPECT_TRUE(r.out == (toFile ? QByteArray() : c.out)) << r.out.size() << " bytes out";
      EXPECT_TRUE(readFile(work("keep.txt")) == (toFile && c.code == 0 ? c.out : QByteArray("keep me")));
    }
  }
}

// A line without an end (a file of gigabytes without a newline) is refused once the limit has
// come, not held until memory runs out: with its pipe still open and more waiting to be written.
TEST_F(CommandLineTest, ALineWithoutAnEndIsRefusedWhileItStillComes) {
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);  // the program stops reading before all is written
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "-i /dev/stdin -o keep.txt" : "standard input");
    writeFile(work("keep.txt"), "keep me");
    QStringList args{"-m", "en-de-tiny"};
    if (named)
      args << "-i"
           << "/dev/stdin"
           << "-o" << work("keep.txt");
    Running run(QUILLMERE_PROBE, args);
    ASSERT_TRUE(run.started());
    run.offer(QByteArray(2 * 1048576, 'a'));
    const int status = run.waitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << "wait status " << status;
    EXPECT_EQ(readFile(work("keep.txt")), "keep me");
  }
  ::sigaction(SIGPIPE, &before, nullptr);
}

// The engine's failure reaches the user as its message; the call stack is for --debug only.
TEST_F(CommandLineTest, EngineFailuresShowTheirMessageWithoutTheStack) {
  const QString dir = dataDirectory() + "/en-de";
  writeFile(dir + "/config.kwantmul8bitalpha.yml", "models:\n  - missing.bin\nvocabs:\n  - a.spm\n  - a.spm\n");
  for (const bool debug : {false, true}) {
    QStringList args{"-m", "en-de-tiny"};
    if (debug) args << "--debug";
    const Outcome r = program(QUILLMERE_PROGRAM, args, {}, "hello\n");
    EXPECT_EQ(r.code, 22);
    EXPECT_TRUE(r.err.contains("Model file does not exist: " + dir + "/missing.bin")) << r.err.toStdString();
    EXPECT_EQ(r.err.contains("Aborted from"), debug) << r.err.toStdString();
    EXPECT_EQ(r.err.contains("CALL STACK"), debug) << r.err.toStdString();
  }
}

// A configuration that nests without end, or too deep, is refused with its file named.
TEST_F(CommandLineTest, AConfigurationThatNestsWithoutEndIsRefused) {
  const QString config = dataDirectory() + "/en-de/config.kwantmul8bitalpha.yml";
  const struct {
    QByteArray line;
    QString says;
  } cases[] = {
      {"x: &a [*a]\n", ": an alias stands inside its own anchor, so the YAML nests without end"},
      {"x: " + QByteArray(100000, '[') + "1" + QByteArray(100000, ']') + "\n",
       ": the YAML nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    hosttest::copyReferenceModel("en-de");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(c.line);
    file.close();
    const Outcome r = program(QUILLMERE_PROGRAM, {"-m", "en-de-tiny"}, {}, "hello\n");
    EXPECT_EQ(r.code, 22) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(config + c.says)) << r.err.left(2000).toStdString();
    EXPECT_TRUE(r.out.isEmpty());
  }
}

// A FIFO put among a model's files, in place of its configuration or of a file it names, is
// refused at once with the file named, by the command line and the browser host alike.
TEST_F(CommandLineTest, ModelFilesThatAreNotRegularFilesAreRefusedAtOnce) {
  const QString dir = dataDirectory() + "/en-de";
  const auto replaceByFifo = [&dir](const char* name) {
    hosttest::copyReferenceModel("en-de");
    const QString file = dir + "/" + name;
    EXPECT_TRUE(QFile::remove(file));
    EXPECT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    return file;
  };
  for (const char* name : {"config.kwantmul8bitalpha.yml", "model.kwantmul8alpha.bin", "vocab.spm", "lex.bin"}) {
    SCOPED_TRACE(name);
    const QString file = replaceByFifo(name);
    const Outcome r = program(QUILLMERE_PROGRAM, {"-m", "en-de-tiny"}, {}, "hello\n");
    EXPECT_EQ(r.code, 22);
    EXPECT_EQ(r.err, "The model file " + file + " is not a regular file.\n");
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_TRUE(isDevice(file, S_IFIFO));
  }
  const QString file = replaceByFifo("vocab.spm");
  const hosttest::HostRun run = hosttest::runHost(
      hosttest::message(1, "Translate", {{"text", "x"}, {"model", "en-de-tiny0"}}), QUILLMERE_PROGRAM, {"--plugin"});
  ASSERT_EQ(run.replies.size(), 1) << run.err.toStdString();
  EXPECT_FALSE(run.replies[0].value("success").toBool());
  EXPECT_EQ(run.replies[0].value("error").toString(), "The model file " + file + " is not a regular file.");
}

// An existing output survives every failure before the translation is written.
TEST_F(CommandLineTest, OutputIsReplacedOnlyByAFinishedTranslation) {
  hosttest::installFakeModel("broken", "xx-broken", "xx", "zz");
  writeFile(work("in.txt"), "late-failure\n");
  writeFile(work("keep.txt"), "keep me");
  struct Case {
    QString executable;
    QStringList args;
    int code;
  } cases[] = {
      {QUILLMERE_PROGRAM, {"-m", "en-de-tiny", "-i", work("in.txt"), "-o", work("keep.txt")}, 22},
      {QUILLMERE_PROBE, {"-m", "xx-broken", "-i", work("in.txt"), "-o", work("keep.txt")}, 22},
      {QUILLMERE_PROBE, {"-m", "en-de-tiny", "-i", work("in.txt"), "-o", work("keep.txt")}, 22},
      {QUILLMERE_PROBE, {"-m", "nope", "-i", work("in.txt"), "-o", work("keep.txt")}, 1},
      {QUILLMERE_PROBE, {"-m", "en-de-tiny", "-i", work("keep.txt"), "-o", work("keep.txt")}, 4},
      {QUILLMERE_PROBE, {"-m", "en-de-tiny", "-i", work("keep.txt"), "-o", work("../work/keep.txt")}, 4},
  };
  for (const Case& c : cases) {
    const Outcome r = program(c.executable, c.args);
    EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << r.err.toStdString();
    EXPECT_EQ(readFile(work("keep.txt")), "keep me") << c.args.join(' ').toStdString();
    EXPECT_EQ(QDir(sandbox() + "/work").entryList(QDir::Files | QDir::Hidden), (QStringList{"in.txt", "keep.txt"}));
  }
}

// Ctrl-C, a closed terminal, kill and kill -9 in the middle of a translation into an existing
// file: the process ends by that signal, the old file stays byte for byte and nothing else is
// left in its folder. With named temporary files only kill -9 leaves one, and the next write to
// the file removes it.
TEST_F(CommandLineTest, AnInterruptedTranslationLeavesTheOldFileAndNothingBesideIt) {
  struct Case {
    bool named;  // the stand-in engine's program, with named temporary files; else the real one
    int signal;
    bool leavesATemporary;
  } cases[] = {
      {false, SIGINT, false}, {false, SIGTERM, false}, {false, SIGHUP, false}, {false, SIGKILL, false},
      {true, SIGINT, false},  {true, SIGTERM, false},  {true, SIGHUP, false},  {true, SIGKILL, true},
  };
  const QByteArray old = "old translation\n\xc3\xa4\n";
  for (const Case& c : cases) {
    SetUp();
    const std::string what = std::string(c.named ? "named " : "nameless ") + strsignal(c.signal);
    if (!c.named) hosttest::copyReferenceModel("en-de");
    const QString dir = work("out"), out = dir + "/out.txt";
    writeFile(out, old);
    if (!c.named && c.signal == SIGKILL && !namelessFilesIn(dir)) {
      std::cout << "the file system of " << dir.toStdString() << " has no nameless files: kill -9 is not tried\n";
      continue;
    }
    const QStringList translate{"-m", "en-de-tiny", "-o", out};
    Running run(c.named ? QUILLMERE_PROBE : QUILLMERE_PROGRAM,
                c.named ? QStringList{"--named-temporaries"} + translate : translate);
    ASSERT_TRUE(run.started()) << what;
    run.feed(manyLines(700));
    ASSERT_TRUE(run.writingInto(dir)) << what << ": the translation ended before it was written";
    const int status = run.signalAndWait(c.signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << what << ": wait status " << status;
    EXPECT_EQ(readFile(out), old) << what;
    const QStringList left = entries(dir);
    if (c.leavesATemporary) {
      ASSERT_EQ(left.size(), 2) << what << ": " << left.join(' ').toStdString();
      EXPECT_TRUE(left.contains("out.txt")) << what;
    } else {
      EXPECT_EQ(left, QStringList{"out.txt"}) << what;
    }

    const Outcome next =
        program(QUILLMERE_PROBE, c.named ? QStringList{"--named-temporaries"} + translate : translate, {}, "abc\n");
    EXPECT_EQ(next.code, 0) << what << next.err.toStdString();
    EXPECT_EQ(readFile(out), "ABC\n") << what;
    EXPECT_EQ(entries(dir), QStringList{"out.txt"}) << what;
  }
}

// A killed writer's temporary file goes at the next write to the same file, also when that
// write names it through a link; a temporary file that another writer still holds stays, and so
// do the user's own files with names like it. The file keeps its permission bits, a new one
// gets 0666 less the umask, and the link stays a link.
TEST_F(CommandLineTest, TheNextWriteRemovesOnlyTemporaryFilesNoOneIsWriting) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    bool named;
    bool existing;  // out.txt exists with mode 0640 and is written through link.txt
  } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (const Case& c : cases) {
    SetUp();
    const std::string what = std::string(c.named ? "named" : "nameless") + (c.existing ? ", existing" : ", new");
    const QString dir = work("out"), out = dir + "/out.txt", link = dir + "/link.txt";
    QDir().mkpath(dir);
    QStringList before;
    if (c.existing) {
      writeFile(out, "old");
      ASSERT_EQ(::chmod(QFile::encodeName(out).constData(), 0640), 0);
      ASSERT_EQ(::symlink("out.txt", QFile::encodeName(link).constData()), 0);
      before = QStringList{"link.txt", "out.txt"};
    }
    const QStringList lookalikes{".out.txt.backup", ".out.txt.Ab12Cd.partial~", "out.txt.partial"};
    for (const QString& name : lookalikes) writeFile(dir + "/" + name, "the user's");
    AtomicFile live;
    useNamedTemporaryFiles(true);
    ASSERT_TRUE(live.open(out)) << live.reason().toStdString();
    useNamedTemporaryFiles(false);
    ASSERT_TRUE(live.write("from the writer still at work\n"));
    QStringList expected = entries(dir);
    ASSERT_EQ(expected.size(), before.size() + lookalikes.size() + 1) << expected.join(' ').toStdString();
    {
      Running killed(QUILLMERE_PROBE, {"--named-temporaries", "-m", "en-de-tiny", "-o", out});
      ASSERT_TRUE(killed.started());
      killed.feed(manyLines(400));
      ASSERT_TRUE(killed.writingInto(dir)) << what;
      killed.signalAndWait(SIGKILL);
    }
    QStringList stale = entries(dir);
    for (const QString& name : expected) stale.removeOne(name);
    ASSERT_EQ(stale.size(), 1) << what << ": " << stale.join(' ').toStdString();
    if (!c.existing) expected << "out.txt";
    expected.sort();

    const QStringList translate{"-m", "en-de-tiny", "-o", c.existing ? link : out};
    const Outcome next =
        program(QUILLMERE_PROBE, c.named ? QStringList{"--named-temporaries"} + translate : translate, {}, "abc\n");
    EXPECT_EQ(next.code, 0) << what << next.err.toStdString();
    EXPECT_EQ(readFile(out), "ABC\n") << what;
    EXPECT_EQ(entries(dir), expected) << what;
    const mode_t mode = c.existing ? 0640 : 0666 & ~mask;
    EXPECT_EQ(permissions(out), mode) << what;
    EXPECT_EQ(linkTarget(link), c.existing ? QByteArray("out.txt") : QByteArray("<not a link>")) << what;

    EXPECT_TRUE(live.commit()) << what << live.reason().toStdString();
    EXPECT_EQ(readFile(out), "from the writer still at work\n") << what;
    EXPECT_EQ(permissions(out), mode) << what;
    for (const QString& name : lookalikes) EXPECT_EQ(readFile(dir + "/" + name), "the user's") << what;
    QStringList after = before + lookalikes;
    if (!c.existing) after << "out.txt";
    after.sort();
    EXPECT_EQ(entries(dir), after) << what;
  }
}

// Waits for the first entry a writer makes beside the settings file (the working copy, its
// folder or a temporary file) as inotify reports it; false when none comes in time.
bool settingsWriteBegins(int watch) {
  QElapsedTimer waited;
  waited.start();
  alignas(inotify_event) char buffer[4096];
  while (waited.elapsed() < 60000) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += ssize_t(sizeof(inotify_event) + event->len);
      if (event->len > 0 && std::strncmp(event->name, ".Quillmere.conf.", 16) == 0) return true;
    }
  }
  return false;
}

// --allow-client ended by TERM, HUP and kill -9 at moments spread over its settings write, with
// nameless temporary files and with named ones. A caught signal leaves nothing of
// the write; kill -9 may, and the next write removes it. The user's own files with names like
// the temporaries' stay, and so does a working folder that a live writer holds.
TEST_F(CommandLineTest, AKilledClientChangeLeavesNothingBesideTheSettings) {
  const QString folder = dataDirectory();  // also the settings folder
  Outcome r = program(QUILLMERE_PROGRAM, {"--allow-client", "first@clients.test"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QStringList lookalikes{".Quillmere.conf.backup", ".Quillmere.conf.Ab12Cd.partial~", "Quillmere.conf.partial",
                               ".Quillmere.conf.Ab12Cd", ".Quillmere.conf.Ab12Cd.lock"};
  for (const QString& name : lookalikes) writeFile(folder + "/" + name, "the user's");
  const QString held = folder + "/.Quillmere.conf.Zz98Yx.partial";
  writeFile(held + "/Quillmere.conf", "a live writer's");
  const int holder = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const QStringList expected = entries(folder);

  struct Case {
    bool named;  // the stand-in engine's program, with named temporary files; else the real one
    int signal;
  } cases[] = {{false, SIGTERM}, {false, SIGHUP}, {false, SIGKILL}, {true, SIGTERM}, {true, SIGHUP}, {true, SIGKILL}};
  constexpr int kills = 12;
  int number = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.named ? "named " : "nameless ") + strsignal(c.signal);
    const QString executable = c.named ? QUILLMERE_PROBE : QUILLMERE_PROGRAM;
    const QStringList options = c.named ? QStringList{"--named-temporaries"} : QStringList{};
    for (int k = 0; k < kills; ++k) {
      const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO), 0);
      {
        Running run(executable, options + QStringList{"--allow-client", QString("c%1@clients.test").arg(++number)});
        ASSERT_TRUE(run.started()) << what;
        const bool begun = settingsWriteBegins(watch);
        ::close(watch);
        ASSERT_TRUE(begun) << what << ": no settings write was seen";
        ::usleep(useconds_t(k * 250));
        run.signalAndWait(c.signal);
      }
      if (c.signal == SIGKILL) continue;
      // The lock file, which nobody holds once its process has ended, goes at the next change.
      QStringList left = entries(folder);
      for (const QString& name : expected + QStringList{"Quillmere.conf.lock"}) left.removeOne(name);
      EXPECT_EQ(left, QStringList{}) << what << " after " << k * 250 << " µs";
    }
    r = program(executable, options + QStringList{"--allow-client", "next@clients.test"});
    EXPECT_EQ(r.code, 0) << what << r.err.toStdString();
    EXPECT_EQ(entries(folder), expected) << what;
  }
  // A killed writer's temporary file and working folder go at the next change, also at one that
  // finds the id stored already and so writes nothing.
  writeFile(folder + "/.Quillmere.conf.Qq11Ww.partial", "a killed writer's");
  writeFile(folder + "/.Quillmere.conf.Ee22Rr.partial/Quillmere.conf", "a killed writer's");
  r = program(QUILLMERE_PROGRAM, {"--allow-client", "next@clients.test"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(entries(folder), expected);
  ::close(holder);
  for (const QString& name : lookalikes) EXPECT_EQ(readFile(folder + "/" + name), "the user's") << name.toStdString();
  EXPECT_EQ(readFile(held + "/Quillmere.conf"), "a live writer's");
}

// Nothing that a run ended by a signal leaves beside the settings makes the next change or
// listing wait, whenever the signal came: neither lock files of the toolkit's kind (one a kill
// left empty as it was made, one naming a process that has ended) nor what a killed run of
// either kind leaves, in its start-up or in its change. The settings are damaged before each
// killed run, so that its start-up takes the lock to repair them.
TEST_F(CommandLineTest, NothingACrashLeavesMakesTheNextRunWait) {
  const QString settingsFile = dataDirectory() + "/Quillmere.conf", lock = settingsFile + ".lock";
  constexpr qint64 patience = 8000;  // the toolkit's lock waited 10 s at a start and 20 s at a change
  int number = 0;
  const auto nextRunsDoNotWait = [&](const std::string& what) {
    QElapsedTimer clock;
    clock.start();
    Outcome r = program(QUILLMERE_PROGRAM, {"-l"});
    EXPECT_EQ(r.code, 0) << what << ": " << r.err.toStdString();
    EXPECT_LT(clock.restart(), patience) << what << ": -l waited";
    r = program(QUILLMERE_PROGRAM, {"--allow-client", QString("n%1@clients.test").arg(++number)});
    EXPECT_EQ(r.code, 0) << what << ": " << r.err.toStdString();
    EXPECT_LT(clock.elapsed(), patience) << what << ": the change waited";
    EXPECT_FALSE(QFile::exists(lock)) << what << ": a change that ended left its lock file";
  };
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const QByteArray toolkitLocks[] = {
      "", QByteArray::number(ended) + "\nQuillmere\n" + QSysInfo::machineHostName().toUtf8() + "\n"};
  for (const QByteArray& text : toolkitLocks) {
    writeFile(lock, text);
    nextRunsDoNotWait("a lock file holding \"" + text.toStdString() + "\"");
  }

  // How long a change takes here, so that the signals spread over all of a run.
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(program(QUILLMERE_PROGRAM, {"--allow-client", "timed@clients.test"}).code, 0);
  const int span = int(clock.elapsed()) * 1200;  // µs
  const unsigned seed = std::random_device()();
  std::mt19937 pick(seed);
  std::uniform_int_distribution<int> moment(0, span);
  for (const QStringList& args : {QStringList{"--allow-client", "killed@clients.test"}, QStringList{"-l"}}) {
    for (const int signal : {SIGKILL, SIGHUP, SIGTERM}) {
      for (int k = 0; k < 6; ++k) {
        QFile damaged(settingsFile);
        ASSERT_TRUE(damaged.open(QIODevice::Append));
        damaged.write("cut=\"value\n");
        damaged.close();
        const int after = moment(pick);
        {
          Running run(QUILLMERE_PROGRAM, args);
          ASSERT_TRUE(run.started());
          ::usleep(useconds_t(after));
          run.signalAndWait(signal);
        }
        nextRunsDoNotWait(args.join(' ').toStdString() + " ended by " + strsignal(signal) + " after " +
                          std::to_string(after) + " µs (seed " + std::to_string(seed) + ")");
      }
    }
  }
}

// A process that really holds the settings lock makes a change wait for it; one that holds it
// too long fails the change with a message that says so, once, and a listing never waits.
TEST_F(CommandLineTest, AChangeWaitsForALiveHolderOfTheSettingsLock) {
  const QString lock = dataDirectory() + "/Quillmere.conf.lock";
  ASSERT_EQ(program(QUILLMERE_PROGRAM, {"--allow-client", "first@clients.test"}).code, 0);
  // Held as the program holds it: locked, naming its holder, removed before it is let go.
  const auto hold = [&] {
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    const QByteArray pid = QByteArray::number(::getpid()) + "\n";
    EXPECT_TRUE(writeAllTo(fd, pid.constData(), pid.size()));
    return fd;
  };
  const auto letGo = [&](int fd) {
    ::unlink(QFile::encodeName(lock).constData());
    ::close(fd);
  };

  int held = hold();
  QElapsedTimer clock;
  clock.start();
  Outcome r = program(QUILLMERE_PROGRAM, {"-l"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_LT(clock.elapsed(), 8000) << "-l waited for the lock";

  QProcess waiting;
  waiting.start(QUILLMERE_PROGRAM, {"--allow-client", "waited@clients.test"});
  ASSERT_TRUE(waiting.waitForStarted(10000));
  EXPECT_FALSE(waiting.waitForFinished(2000)) << "the change did not wait";
  letGo(held);
  ASSERT_TRUE(waiting.waitForFinished(30000));
  EXPECT_EQ(waiting.exitCode(), 0) << waiting.readAllStandardError().toStdString();

  held = hold();
  r = program(QUILLMERE_PROGRAM, {"--allow-client", "refused@clients.test"});
  letGo(held);
  EXPECT_EQ(r.code, 1);
  const QString says = "Couldn't save the settings in " + dataDirectory() + "/Quillmere.conf: " +
                       QString("another running program (process %1) holds the settings locked").arg(::getpid());
  EXPECT_EQ(r.err.count(says), 1) << r.err.toStdString();
  EXPECT_EQ(r.err.count("holds the settings locked"), 1) << r.err.toStdString();
  r = program(QUILLMERE_PROGRAM, {"--list-clients"});
  EXPECT_TRUE(r.out.contains("waited@clients.test\n")) << r.out.toStdString();
  EXPECT_FALSE(r.out.contains("refused@clients.test")) << r.out.toStdString();
}

// A name as long as a folder takes is written as any other: its temporary, whose name is the
// file's with more around it, is cut to fit.
TEST_F(CommandLineTest, TheLongestFileNameIsWrittenToo) {
  const QString dir = work("long");
  QDir().mkpath(dir);
  // 255 bytes, with a two-byte character where the temporary's name is cut.
  const QString name = QString(238, 'a') + QString::fromUtf8("\xc3\xa9") + QString(15, 'b');
  ASSERT_EQ(QFile::encodeName(name).size(), 255);
  const QString out = dir + "/" + name;
  for (const bool named : {false, true}) {
    useNamedTemporaryFiles(named);
    QString reason;
    const bool written = writeFileAtomically(out, named ? "named\n" : "nameless\n", &reason);
    useNamedTemporaryFiles(false);
    EXPECT_TRUE(written) << named << reason.toStdString();
    EXPECT_EQ(readFile(out), named ? "named\n" : "nameless\n");
    EXPECT_EQ(entries(dir), QStringList{name}) << named;
  }
}

// Devices and FIFOs are written as they stand, never replaced by a regular file.
TEST_F(CommandLineTest, OutputGoesIntoDevicesAndFifosAsTheyStand) {
  const QStringList translate{"-m", "en-de-tiny", "-o"};
  Outcome r = program(QUILLMERE_PROBE, translate + QStringList{"/dev/stdout"}, work(""), "abc\n");
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, "ABC\n");
  EXPECT_EQ(QDir(work("")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});

  // Copies of the system's null and full devices, so that a fault cannot replace the real ones.
  QString null = "/dev/null", full;
  if (::geteuid() == 0) {
    null = work("null");
    full = work("full");
    ASSERT_EQ(::mknod(QFile::encodeName(null).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(QFile::encodeName(full).constData(), S_IFCHR | 0666, makedev(1, 7)), 0);
  } else {
    std::cout << "not root: the full device is not tried\n";
  }
  r = program(QUILLMERE_PROBE, translate + QStringList{null}, work(""), "abc\n");
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(isDevice(null, S_IFCHR));
  if (!full.isEmpty()) {
    r = program(QUILLMERE_PROBE, translate + QStringList{full}, work(""), "abc\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(r.err.contains("Couldn't write output file " + full + ": No space left on device")) << r.err.toStdString();
    EXPECT_TRUE(isDevice(full, S_IFCHR));
  }

  // The test holds the FIFO open both ways, so nothing blocks and the text waits in it.
  const QString fifo = work("fifo");
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const int held = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held, 0);
  r = program(QUILLMERE_PROBE, translate + QStringList{fifo}, work(""), "abc\ndef\n");
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  char received[64] = {};
  const ssize_t got = ::read(held, received, sizeof received);
  ::close(held);
  EXPECT_EQ(QByteArray(received, int(std::max<ssize_t>(got, 0))), "ABC\nDEF\n");
  EXPECT_TRUE(isDevice(fifo, S_IFIFO));
}

// Standard output full or closed, and a full disk under -o: a message with the reason, status 4,
// and an existing file as it was.
TEST_F(CommandLineTest, FailedWritesAreReportedAndKeepTheFile) {
  for (const QStringList& args : {QStringList{"-m", "en-de-tiny"}, QStringList{"-l"}, QStringList{"--list-clients"}}) {
    QProcess p;
    p.setStandardOutputFile("/dev/full");
    p.start(QUILLMERE_PROBE, args);
    p.write("abc\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 4) << args.join(' ').toStdString() << err.toStdString();
    EXPECT_TRUE(err.contains("Couldn't write to standard output: No space left on device")) << err.toStdString();
  }
  // A closed standard output: nothing the program opens may take its place.
  const QString settingsFile = sandbox() + "/config/Quillmere/Quillmere.conf";
  const QByteArray settingsBefore = readFile(settingsFile);
  Outcome r = program("/bin/sh", {"-c", "exec \"$0\" -m en-de-tiny >&-", QUILLMERE_PROBE}, {}, "abc\n");
  EXPECT_EQ(r.code, 4) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("Couldn't write to standard output: Bad file descriptor")) << r.err.toStdString();
  EXPECT_EQ(readFile(settingsFile), settingsBefore);

  testsupport::SmallDisk disk(work("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root; the full disk is not tried";
  const QString kept = disk.path() + "/keep.txt";
  writeFile(kept, "keep me");
  disk.fill();
  QByteArray input;
  for (int i = 0; i < 100; ++i) input += "line " + QByteArray::number(i) + "\n";
  r = program(QUILLMERE_PROBE, {"-m", "en-de-tiny", "-o", kept}, {}, input);
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(r.err.contains("Couldn't write output file " + kept + ": No space left on device")) << r.err.toStdString();
  EXPECT_EQ(readFile(kept), "keep me");
  EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{".filler", "keep.txt"}));
}

// The settings and the manifests on a disk that fills up or turns read-only: the change is
// refused with the system's reason, said once, and every file stays as it was.
TEST_F(CommandLineTest, ClientChangesThatCannotBeSavedLeaveEveryFile) {
  testsupport::SmallDisk disk(work("home"), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const QString home = disk.path(), config = home + "/config";
  const QString settingsFile = config + "/Quillmere/Quillmere.conf";
  // Long enough to be cut short when the disk has room for a part of it.
  writeFile(settingsFile, "[General]\ncpu_cores=3\nworkspace=512\nnotes=" + QByteArray(28000, 'n') + "\n");
  auto run = [&](const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", config);
    p.setProcessEnvironment(env);
    p.start(QUILLMERE_PROGRAM, args);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    return Outcome{p.exitCode(), p.readAllStandardOutput(), QString::fromUtf8(p.readAllStandardError())};
  };
  const QString first = "{12345678-1234-1234-1234-123456789abc}";
  Outcome r = run({"--allow-client", first});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  const QStringList files{settingsFile, config + "/Quillmere/quillmere-firefox.json",
                          config + "/Quillmere/quillmere-chromium.json",
                          home + "/.mozilla/native-messaging-hosts/quillmere.json"};
  QList<QByteArray> before;
  for (const QString& f : files) before << readFile(f);
  ASSERT_TRUE(before[0].contains("cpu_cores=3")) << before[0].toStdString();
  ASSERT_TRUE(before[1].contains(first.toUtf8()));

  disk.fill();
  struct Case {
    QStringList args;
    QString says;
  } cases[] = {
      {{"--allow-client", "second@example.org"}, "Couldn't save the settings in " + settingsFile + ": No space left on device"},
      {{"--remove-client", first}, "Couldn't save the settings in " + settingsFile + ": No space left on device"},
      {{"--update-manifests"}, "No space left on device"},
  };
  for (const Case& c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.args.join(' ').toStdString();
    EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    EXPECT_LE(r.err.count("Couldn't save the settings"), 1) << r.err.toStdString();
    for (int i = 0; i < files.size(); ++i) EXPECT_EQ(readFile(files[i]), before[i]) << files[i].toStdString();
  }
  // Room for a part of the settings only: the copy a change works on, or the file that the
  // toolkit's writer makes of it, is cut short.
  for (const qint64 room : {qint64(12) << 10, qint64(40) << 10}) {
    QFile filler(home + "/.filler");
    ASSERT_TRUE(filler.resize(filler.size() - room));
    r = run({"--allow-client", "second@example.org"});
    EXPECT_EQ(r.code, 1) << room;
    EXPECT_EQ(r.err.count("Couldn't save the settings in " + settingsFile + ": No space left on device"), 1)
        << room << ": " << r.err.toStdString();
    EXPECT_EQ(r.err.count("Couldn't save the settings"), 1) << room << ": " << r.err.toStdString();
    for (int i = 0; i < files.size(); ++i) EXPECT_EQ(readFile(files[i]), before[i]) << files[i].toStdString();
    disk.fill();
  }
  ASSERT_TRUE(disk.makeReadOnly());
  r = run({"--allow-client", "second@example.org"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.contains("Couldn't save the settings in " + settingsFile + ": Read-only file system"))
      << r.err.toStdString();
  EXPECT_EQ(r.err.count("Couldn't save the settings"), 1) << r.err.toStdString();
  for (int i = 0; i < files.size(); ++i) EXPECT_EQ(readFile(files[i]), before[i]) << files[i].toStdString();
}

TEST_F(CommandLineTest, SandboxedRunsSuggestAPipe) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("APP_SANDBOX_CONTAINER_ID", "x");
  p.setProcessEnvironment(env);
  p.start(QUILLMERE_PROGRAM, {"-m", "en-de-tiny", "-i", "/nonexistent/in.txt", "-o", work("out.txt")});
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 3);
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_TRUE(err.startsWith("Hint: Files might not be accessible by Quillmere because it is running inside Apple's "
                             "sandbox. Try piping the file into Quillmere:\n\n  Quillmere -m en-de-tiny < "
                             "\"/nonexistent/in.txt\" > \"" + work("out.txt") + "\"\n"))
      << err.toStdString();
  EXPECT_TRUE(err.contains("Couldn't open input file:/nonexistent/in.txt: No such file or directory"));
}

// A hand-installed copy and one from a repository share a short name.
TEST_F(CommandLineTest, AShortNameTwoModelsShareIsNeverActedOnSilently) {
  hosttest::installFakeModel("fetched", "en-de-tiny", "en", "de");
  writeFile(dataDirectory() + "/fetched/modelMeta.json", R"({"installedOn": "", "modelUrl": "", "repositoryUrl": "abc"})");
  const QString hand = idOf("en-de-tiny", ""), fetched = idOf("en-de-tiny", "abc");
  Outcome r = program(QUILLMERE_PROGRAM, {"-l"});
  EXPECT_EQ(sortedLines(r.out), (QStringList{"en-de type: base version: 1; To invoke do -m " + hand,
                                             "en-de type: base version: 1; To invoke do -m " + fetched}));
  const QString both = "Several installed models are called 'en-de-tiny'; name one of them:\n";
  for (const QStringList& args : {QStringList{"-m", "en-de-tiny"}, QStringList{"-r", "en-de-tiny"}}) {
    r = program(QUILLMERE_PROGRAM, args);
    EXPECT_EQ(r.code, args[0] == "-m" ? 1 : 6) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(both)) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("  " + hand + " (" + dataDirectory() + "/en-de)\n")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("  " + fetched + " (" + dataDirectory() + "/fetched)\n")) << r.err.toStdString();
    EXPECT_EQ(folders(dataDirectory()), (QStringList{"en-de", "fetched"}));
  }
  // By its id, exactly one goes; the other then answers to the short name alone.
  r = program(QUILLMERE_PROGRAM, {"-r", fetched});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, "Model en-de type base successfully removed.\n");
  EXPECT_EQ(folders(dataDirectory()), QStringList{"en-de"});
  EXPECT_EQ(program(QUILLMERE_PROGRAM, {"-l"}).out, "en-de type: base version: 1; To invoke do -m en-de-tiny\n");
}

// A removal takes everything, however deep the model's folders go, or says that it could not.
TEST_F(CommandLineTest, RemovalTakesEverythingOrSaysSo) {
  const QString model = dataDirectory() + "/en-de";
  struct Case {
    bool frozenPart;  // a file on a read-only disk inside the model, which no removal can take
    int code;
    QString out;
    QString err;
  } cases[] = {
      {false, 0, "Model en-de type base successfully removed.\n", ""},
      {true, 6, "", "Could not completely remove the model directory " + model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frozenPart ? "frozen part" : "deep tree");
    SetUp();
    testsupport::makeDeepTree(model + "/deep");
    // A link out of the model is removed, never followed.
    writeFile(work("keep/file"), "kept");
    ASSERT_TRUE(QFile::link(work("keep"), model + "/deep/link"));
    std::unique_ptr<testsupport::SmallDisk> disk;
    if (c.frozenPart) {
      disk = std::make_unique<testsupport::SmallDisk>(model + "/frozen");
      if (!disk->mounted()) GTEST_SKIP() << "a read-only part needs root, to mount a tmpfs";
      writeFile(disk->path() + "/weights.bin", "w");
      ASSERT_TRUE(disk->makeReadOnly());
    }
    const Outcome r = program(QUILLMERE_PROGRAM, {"-r", "en-de-tiny"});
    EXPECT_EQ(r.code, c.code) << r.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(r.out), c.out);
    EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
    EXPECT_EQ(program(QUILLMERE_PROGRAM, {"-l"}).out, "");
    if (disk) {
      // The frozen part alone is left, and goes at a start once it can.
      const QStringList left = folders(dataDirectory());
      EXPECT_EQ(left.size(), 1) << left.join(' ').toStdString();
      for (const QString& folder : left) {
        const QString aside = dataDirectory() + "/" + folder;
        EXPECT_EQ(QDir(aside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"frozen"});
        EXPECT_TRUE(QFile::exists(aside + "/frozen/weights.bin"));
        ::umount2(QFile::encodeName(aside + "/frozen").constData(), MNT_DETACH);
      }
      program(QUILLMERE_PROGRAM, {"-l"});
    }
    EXPECT_EQ(folders(dataDirectory()), QStringList{});
    EXPECT_EQ(readFile(work("keep/file")), "kept");
  }
}

// Whatever is still mounted below `root` is unmounted when this goes, deepest first, found
// where it is now: a removal moves a model aside with the mounts inside it.
class MountsBelow {
public:
  explicit MountsBelow(const QString& root) : root_(QFile::encodeName(root) + "/") {}
  ~MountsBelow() {
    for (;;) {
      QList<QByteArray> points;
      QFile table("/proc/self/mountinfo");
      if (table.open(QIODevice::ReadOnly))
        for (const QByteArray& line : table.readAll().split('\n')) {
          const QList<QByteArray> fields = line.split(' ');
          if (fields.size() > 4 && unescaped(fields[4]).startsWith(root_)) points << unescaped(fields[4]);
        }
      if (points.isEmpty()) return;
      std::sort(points.begin(), points.end(),
                [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
      if (::umount2(points[0].constData(), MNT_DETACH) != 0) {
        ADD_FAILURE() << "could not unmount " << points[0].toStdString() << ": " << std::strerror(errno);
        return;
      }
    }
  }

private:
  // The table writes a blank, a tab, a line feed and a backslash as three octal digits.
  static QByteArray unescaped(const QByteArray& field) {
    QByteArray out;
    for (int i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size()) {
        out += char(field.mid(i + 1, 3).toInt(nullptr, 8));
        i += 3;
      } else {
        out += field[i];
      }
    }
    return out;
  }
  QByteArray root_;
};

// Every file below `dir` with its bytes, as "name: bytes".
QStringList filesBelow(const QString& dir) {
  QStringList files;
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    files << path.mid(dir.size() + 1) + ": " + QString::fromUtf8(readFile(path));
  }
  files.sort();
  return files;
}

dev_t deviceOf(const QString& path) {
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(-1);
}

// A bind mount of a folder of the same file system shows the same device as the model around
// it; neither a removal nor the clean-up of staging folders at a start enters it.
TEST_F(CommandLineTest, RemovalsNeverEnterABindMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root; the removal through one is not tried";
  const QString data = dataDirectory(), model = data + "/en-de", outside = work("outside");
  const QString incomplete = "Could not completely remove the model directory " + model;
  struct Case {
    const char* what;
    QString mountAt;
    QStringList args;
    int code;
    QString err;
  } cases[] = {
      {"inside the model", model + "/bound", {"-r", "en-de-tiny"}, 6, incomplete},
      {"on the model's folder", model, {"-r", "en-de-tiny"}, 6, incomplete},
      {"inside a staging folder", data + "/extracting-abc1234/bound", {"-l"}, 0, ""},
      {"on a staging folder", data + "/extracting-abc1234", {"-l"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const MountsBelow unmount(sandbox());
    if (c.mountAt == model) {
      // The model itself lies outside and is mounted where the manager finds it.
      ASSERT_TRUE(QDir().rename(model, outside));
    }
    writeFile(outside + "/keep/file", "kept");
    writeFile(outside + "/top.bin", "top");
    QDir().mkpath(c.mountAt);
    ASSERT_EQ(deviceOf(outside), deviceOf(data)) << "the test needs one file system";
    if (::mount(QFile::encodeName(outside).constData(), QFile::encodeName(c.mountAt).constData(), nullptr, MS_BIND,
                nullptr) != 0)
      GTEST_SKIP() << "could not bind-mount a folder: " << std::strerror(errno);
    ASSERT_EQ(deviceOf(c.mountAt), deviceOf(data));
    const QStringList before = filesBelow(outside);

    const Outcome r = program(QUILLMERE_PROGRAM, c.args);
    EXPECT_EQ(r.code, c.code) << r.err.toStdString();
    if (!c.err.isEmpty()) {
      EXPECT_EQ(r.err.count(c.err), 1) << "said once: " << r.err.toStdString();
    }
    EXPECT_EQ(filesBelow(outside), before);
    if (c.mountAt == model + "/bound") {
      // The model is gone but for the folder holding the mount.
      EXPECT_EQ(program(QUILLMERE_PROGRAM, {"-l"}).out, "");
      const QStringList left = folders(data);
      ASSERT_EQ(left.size(), 1) << left.join(' ').toStdString();
      EXPECT_EQ(entries(data + "/" + left[0]), QStringList{"bound"});
    } else if (c.mountAt == data + "/extracting-abc1234/bound") {
      EXPECT_EQ(entries(data + "/extracting-abc1234"), QStringList{"bound"});
    }
  }
}

TEST_F(CommandLineTest, ListingNamesTheModelFoldersItCannotRead) {
  writeFile(dataDirectory() + "/damaged/model_info.json", "{\"shortName\": \"de-en-tiny\", ");
  const Outcome r = program(QUILLMERE_PROGRAM, {"-l"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "en-de type: base version: 1; To invoke do -m en-de-tiny\n");
  EXPECT_TRUE(r.err.contains("Invalid json file: " + dataDirectory() + "/damaged/model_info.json: ")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(" in file " + dataDirectory() + "/damaged/model_info.json\n")) << r.err.toStdString();
}

// Refused as damaged, with the reason: a record too large to read at every start, and a short
// name that no -m could give. A record of exactly the limit is still listed.
TEST_F(CommandLineTest, ListingRefusesOversizedRecordsAndUnnameableShortNames) {
  const QString data = dataDirectory();
  QDir().mkpath(data + "/huge");
  QFile huge(data + "/huge/model_info.json");
  ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
  ASSERT_TRUE(huge.resize((1 << 20) + 1));  // sparse: nothing written
  huge.close();
  const QByteArray full = R"({"shortName":"de-en-full","src":"German","trg":"English","type":"base","version":1})";
  writeFile(data + "/full/model_info.json", full + QByteArray((1 << 20) - full.size(), ' '));
  writeFile(data + "/nul/model_info.json", R"({"shortName":"de\u0000en","src":"German","trg":"English","type":"t"})");

  const Outcome r = program(QUILLMERE_PROGRAM, {"-l"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sortedLines(r.out), (QStringList{"German-English type: base version: 1; To invoke do -m de-en-full",
                                             "en-de type: base version: 1; To invoke do -m en-de-tiny"}));
  for (const QString& problem :
       {"Invalid json file: " + data + "/huge/model_info.json: File " + data +
            "/huge/model_info.json is larger than 1048576 bytes\n",
        "Invalid json file: " + data + "/nul/model_info.json: The short name contains the control character U+0000\n"})
    EXPECT_TRUE(r.err.contains(problem)) << r.err.toStdString();
}

// A record that is a pipe, itself or behind a link, is refused as damaged without being opened,
// so that the listing ends at once and says why; a record behind a link to a file is read.
TEST_F(CommandLineTest, ListingRefusesRecordsThatAreNotRegularFiles) {
  const QString data = dataDirectory(), elsewhere = work("records");
  QDir().mkpath(elsewhere);
  const auto description = [](const char* shortName) {
    return QByteArray(R"({"shortName":")") + shortName +
           R"(","src":"German","trg":"English","type":"base","version":1})";
  };
  const auto fifo = [](const QString& at) { ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0); };
  QDir().mkpath(data + "/piped-info");
  fifo(data + "/piped-info/model_info.json");
  QDir().mkpath(data + "/linked-pipe");
  fifo(elsewhere + "/pipe");
  ASSERT_TRUE(QFile::link(elsewhere + "/pipe", data + "/linked-pipe/model_info.json"));
  writeFile(data + "/piped-meta/model_info.json", description("de-en-meta"));
  fifo(data + "/piped-meta/modelMeta.json");
  writeFile(elsewhere + "/model_info.json", description("de-en-linked"));
  QDir().mkpath(data + "/linked");
  ASSERT_TRUE(QFile::link(elsewhere + "/model_info.json", data + "/linked/model_info.json"));

  const Outcome r = program(QUILLMERE_PROGRAM, {"-l"});
  const QString& err = r.err;
  EXPECT_EQ(r.code, 0) << err.toStdString();
  EXPECT_EQ(sortedLines(r.out),
            (QStringList{"German-English type: base version: 1; To invoke do -m de-en-linked",
                         "en-de type: base version: 1; To invoke do -m en-de-tiny"}));
  for (const QString& record : {data + "/piped-info/model_info.json", data + "/linked-pipe/model_info.json",
                                data + "/piped-meta/modelMeta.json"})
    EXPECT_TRUE(err.contains("Invalid json file: " + record + ": File " + record + " is not a regular file\n"))
        << err.toStdString();
  EXPECT_TRUE(isDevice(data + "/piped-info/model_info.json", S_IFIFO));
  EXPECT_TRUE(isDevice(data + "/piped-meta/modelMeta.json", S_IFIFO));
}

TEST(ProgressBar, Frames) {
  const QByteArray full(60, '#');
  struct Case {
    qint64 received, total;
    QByteArray line;
  } cases[] = {
      {100, 100, "\r100% [" + full + "]"},
      {0, 100, "\r  0% [" + QByteArray(60, ' ') + "]"},
      {1, 3, "\r 33% [" + QByteArray(20, '#') + QByteArray(40, ' ') + "]"},
      {999, 1000, "\r 99% [" + QByteArray(59, '#') + " ]"},
      {150, 100, "\r100% [" + full + "]"},
      {512, -1, "\r512 bytes"},
      {0, 0, "\r0 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLineIface::progressLine(c.received, c.total), c.line);
}

// -a, -d, -l and -r against a repository on the loopback interface.
class RepositoryTest : public CommandLineTest {
protected:
  void SetUp() override {
    CommandLineTest::SetUp();
    QDir(dataDirectory() + "/en-de").removeRecursively();
    root_ = sandbox() + "/www";
    QDir(root_).removeRecursively();
    const QString model = testsupport::modelCopy(sandbox() + "/src", "tiny", {});
    package_ = testsupport::package(model, root_);
  }
  void serveList(const testsupport::Server& server, const QByteArray& checksum) {
    QJsonObject entry{{"shortName", "en-de-random"}, {"modelName", "random"}, {"src", "English"},
                      {"trg", "German"}, {"type", "test"}, {"version", 1}, {"API", 1},
                      {"url", server.url(QFileInfo(package_).fileName())},
                      {"checksum", QString::fromLatin1(checksum.toHex())}};
    writeFile(root_ + "/models.json", QJsonDocument(QJsonObject{{"models", QJsonArray{entry}}}).toJson());
    Settings settings;
    const QString url = server.url("models.json");
    settings.newrepos.setValue({{url, Quillmere::Repository{"test", url, false}}});
  }
  QByteArray digest() const { return QCryptographicHash::hash(readFile(package_), QCryptographicHash::Sha256); }
  QString root_, package_;
};

TEST_F(RepositoryTest, ListDownloadListAndRemove) {
  testsupport::Server server(root_);
  serveList(server, digest());
  Outcome r = program(QUILLMERE_PROGRAM, {"-a"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, "English-German type: test version: 1; To download do -d en-de-random\n");

  r = program(QUILLMERE_PROGRAM, {"-d", "en-de-random"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.startsWith("Downloading English-German type test...\n")) << r.out.toStdString();
  const QByteArray last = "\r100% [" + QByteArray(60, '#') + "]";
  EXPECT_TRUE(r.out.endsWith(last + "\nModel downloaded successfully! You can now invoke it with -m en-de-random\n"))
      << r.out.toStdString();

  r = program(QUILLMERE_PROGRAM, {"-l"});
  EXPECT_EQ(r.out, "English-German type: test version: 1; To invoke do -m en-de-random\n");
  r = program(QUILLMERE_PROGRAM, {"-a"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.isEmpty());

  r = program(QUILLMERE_PROGRAM, {"-r", "en-de-random"});
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, "Model English-German type test successfully removed.\n");
  r = program(QUILLMERE_PROGRAM, {"-l"});
  EXPECT_TRUE(r.out.isEmpty());
}

TEST_F(RepositoryTest, FailuresEndWithStatus22AndInstallNothing) {
  testsupport::Server server(root_);
  serveList(server, QByteArray(32, 'x'));
  Outcome r = program(QUILLMERE_PROGRAM, {"-d", "en-de-random"});
  EXPECT_EQ(r.code, 22);
  EXPECT_TRUE(r.err.contains("does not match the provided hash")) << r.err.toStdString();
  EXPECT_FALSE(r.out.contains("successfully"));
  EXPECT_TRUE(program(QUILLMERE_PROGRAM, {"-l"}).out.isEmpty());

  // A package that does not install: no success line.
  {
    QFile garbage(package_);
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
    garbage.write("this is no model package");
  }
  serveList(server, digest());
  r = program(QUILLMERE_PROGRAM, {"-d", "en-de-random"});
  EXPECT_EQ(r.code, 22);
  EXPECT_FALSE(r.out.contains("successfully")) << r.out.toStdString();
  EXPECT_FALSE(r.err.isEmpty());
  EXPECT_TRUE(program(QUILLMERE_PROGRAM, {"-l"}).out.isEmpty());

  r = program(QUILLMERE_PROGRAM, {"-d", "other"});
  EXPECT_EQ(r.code, 22);
  EXPECT_TRUE(r.err.contains("Unable to find 'other' in the list of available models. Available models:\n"
                             "English-German type: test; To download do -d en-de-random"))
      << r.err.toStdString();

  // A repository that cannot be reached is reported, not shown as an empty list.
  const QString url = server.url("missing.json");
  Settings().newrepos.setValue({{url, Quillmere::Repository{"gone", url, false}}});
  r = program(QUILLMERE_PROGRAM, {"-a"});
  EXPECT_EQ(r.code, 22);
  EXPECT_TRUE(r.err.contains("Error fetching remote repository: " + url)) << r.err.toStdString();
}

TEST_F(RepositoryTest, AModelWithATakenShortNameGetsADistinctName) {
  testsupport::Server server(root_);
  serveList(server, digest());
  hosttest::installFakeModel("by-hand", "en-de-random", "en", "de");
  const QString fetched = idOf("en-de-random", server.url("models.json"));
  Outcome r = program(QUILLMERE_PROGRAM, {"-d", "en-de-random"});
  ASSERT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.endsWith("\nModel downloaded successfully! You can now invoke it with -m " + fetched.toUtf8() + "\n"))
      << r.out.toStdString();
  r = program(QUILLMERE_PROGRAM, {"-l"});
  EXPECT_EQ(sortedLines(r.out), (QStringList{"English-German type: test version: 1; To invoke do -m " + fetched,
                                             "en-de type: base version: 1; To invoke do -m en-de-random0"}));
}

TEST_F(RepositoryTest, InstallsOfTwoProcessesAtOnceEndWithOneCopy) {
  testsupport::Server server(root_);
  serveList(server, digest());
  const QString underWay = "Another model is being installed into " + dataDirectory() + " right now";
  {
    const InstallLock other(dataDirectory());
    ASSERT_TRUE(other.held());
    const Outcome r = program(QUILLMERE_PROGRAM, {"-d", "en-de-random"});
    EXPECT_EQ(r.code, 22);
    EXPECT_TRUE(r.err.contains(underWay)) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("successfully"));
    EXPECT_TRUE(folders(dataDirectory()).isEmpty()) << folders(dataDirectory()).join(' ').toStdString();
  }
  QProcess first, second;
  for (QProcess* p : {&first, &second}) p->start(QUILLMERE_PROGRAM, {"-d", "en-de-random"});
  int installed = 0;
  for (QProcess* p : {&first, &second}) {
    ASSERT_TRUE(p->waitForFinished(60000));
    const QString err = QString::fromUtf8(p->readAllStandardError());
    if (p->exitCode() == 0) ++installed;
    else EXPECT_TRUE(p->exitCode() == 22 && err.contains(underWay)) << p->exitCode() << " " << err.toStdString();
  }
  EXPECT_GE(installed, 1);
  EXPECT_EQ(folders(dataDirectory()).size(), 1) << folders(dataDirectory()).join(' ').toStdString();
  EXPECT_EQ(program(QUILLMERE_PROGRAM, {"-l"}).out, "English-German type: test version: 1; To invoke do -m en-de-random\n");
}

// A real install killed while it unpacks: the next start removes what it left and lists nothing.
TEST_F(RepositoryTest, AKilledInstallLeavesNothingAtTheNextStart) {
  // 256 MiB of zeros, a few hundred KB packed: the unpacking takes long enough to be caught.
  package_ = root_ + "/big.tar.gz";
  testsupport::writeZerosPackage(package_, "en-de-random", qint64(256) << 20);
  testsupport::Server server(root_);
  serveList(server, digest());
  const QString data = dataDirectory();
  bool caught = false;
  for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
    QProcess install;
    install.start(QUILLMERE_PROGRAM, {"-d", "en-de-random"});
    ASSERT_TRUE(install.waitForStarted(10000));
    QElapsedTimer waited;
    waited.start();
    while (install.state() == QProcess::Running && waited.elapsed() < 60000 &&
           QDir(data).entryList({"extracting-*"}, QDir::Dirs).isEmpty())
      QThread::msleep(1);
    install.kill();
    install.waitForFinished(10000);
    caught = !QDir(data).entryList({"extracting-*"}, QDir::Dirs).isEmpty();
    if (!caught)  // it finished first; try again
      for (const QString& folder : folders(data)) QDir(data + "/" + folder).removeRecursively();
  }
  ASSERT_TRUE(caught) << "the install was never caught while unpacking";
  const Outcome r = program(QUILLMERE_PROGRAM, {"-l"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
  EXPECT_TRUE(folders(data).isEmpty()) << folders(data).join(' ').toStdString();
}

}  // namespace
