/*
 * Builds what the tests work on inside one temporary directory that lasts as long as the process.
 * resetState empties the settings and the data folder between tests, while model copies, packages,
 * deep trees and small disks are made on request. Helper programs that end by themselves go
 * through run, which turns a hang or an unexpected exit code into a test failure. SmallDisk and
 * Server instead hold a mount and a child process, which their destructors give up.
 */
#include "files/tests/test_support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {
namespace {
// Removed when the process ends, with everything the test left in it.
QTemporaryDir* home() {
  // Made on the first call and shared by later ones, so paths built from sandbox() stay the same
  // throughout the process.
  static QTemporaryDir dir(QDir::tempPath() + "/quillmere-test-XXXXXX");
  return &dir;
}
}  // namespace

QString sandbox() { return home()->path(); }

QString sourceDir() { return QUILLMERE_SOURCE_DIR; }

QString testData(const QString& name) { return QString(QUILLMERE_TEST_DATA_DIR) + "/" + name; }

SmallDisk::SmallDisk(const QString& path, const char* size) : path_(path) {
  QDir().mkpath(path);
  const QByteArray options = QByteArray("size=") + size + ",mode=0777";
  mounted_ = ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options.constData()) == 0;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount out of the tree even while a descriptor in it is still open, where
  // a plain unmount would fail with EBUSY.
  if (mounted_) ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
}

void SmallDisk::fill() {
  const int fd = ::open(QFile::encodeName(path_ + "/.filler").constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  const QByteArray block(4096, 'f');
  while (::write(fd, block.constData(), block.size()) > 0) {
  }
  // Single bytes use up whatever room was too small for a 4096-byte block.
  while (::write(fd, block.constData(), 1) > 0) {
  }
  ::close(fd);
}

bool SmallDisk::makeReadOnly() {
  // MS_REMOUNT changes the flags of the existing mount, so the files already on it stay readable.
  return ::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

QString dataDirectory() { return sandbox() + "/config/Quillmere"; }

void resetState() {
  // Must come first: the environment it sets decides which settings file the next line clears.
  startApplication();
  QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quillmere", "Quillmere").clear();
  QDir data(dataDirectory());
  for (const QFileInfo& entry : data.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
    // The settings file lies in the data folder too, and was emptied through QSettings just above.
    if (entry.fileName() == "Quillmere.conf") continue;
    // isDir() follows links, so a link to a folder is sent to QFile::remove, which takes the link
    // and leaves its target alone.
    if (entry.isDir() && !entry.isSymLink()) {
      // rm for what a failed test left too deep for paths.
      if (!QDir(entry.filePath()).removeRecursively()) run("rm", {"-rf", entry.filePath()});
    } else {
      QFile::remove(entry.filePath());
    }
  }
}

QByteArray run(const QString& program, const QStringList& arguments, int* exitCode) {
  QProcess process;
  process.start(program, arguments);
  // False after 60 seconds, but also when the program could not be started.
  const bool finished = process.waitForFinished(60000);
  EXPECT_TRUE(finished) << program.toStdString();
  if (!finished) process.kill();
  const QByteArray err = process.readAllStandardError();
  // A caller that passes `exitCode` judges the code itself; otherwise anything but 0 fails the
  // test and shows the program's error output.
  if (exitCode) *exitCode = process.exitCode();
  else EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << err.toStdString();
  return process.readAllStandardOutput();
}

void writeZerosPackage(const QString& path, const QString& shortName, qint64 bytes) {
  // The zeros are produced as tarfile reads them, so a large `bytes` is never held whole in
  // memory.
  run("/usr/bin/python3", {"-c", R"(
import io, sys, tarfile
class Zeros:
    def __init__(self, n): self.left = n
    def read(self, n):
        n = min(n, self.left); self.left -= n; return bytes(n)
with tarfile.open(sys.argv[1], "w:gz") as t:
    info = ('{"shortName":"%s","version":1,"API":1}' % sys.argv[2]).encode()
    i = tarfile.TarInfo("m/model_info.json"); i.size = len(info); t.addfile(i, io.BytesIO(info))
    z = tarfile.TarInfo("m/zeros.bin"); z.size = int(sys.argv[3]); t.addfile(z, Zeros(z.size))
)", path, shortName, QString::number(bytes)});
}

QString package(const QString& modelDir, const QString& outDir) {
  const QByteArray out = run("/usr/bin/python3", {sourceDir() + "/tools/reference/package.py", modelDir, outDir});
  return QString::fromUtf8(out).trimmed();
}

QString modelCopy(const QString& parent, const QString& name, const QJsonObject& changes) {
  const QString from = sourceDir() + "/tools/reference/models/tiny";
  const QString to = parent + "/" + name;
  QDir().mkpath(to);
  // QFile::copy does not overwrite, so `name` should be new under `parent`; otherwise the changes
  // land on the earlier copy.
  for (const QString& file : QDir(from).entryList(QDir::Files)) QFile::copy(from + "/" + file, to + "/" + file);
  QFile info(to + "/model_info.json");
  // The copy takes over the source's permissions, and a read-only source would make the rewrite
  // below fail.
  info.setPermissions(info.permissions() | QFileDevice::WriteOwner);
  EXPECT_TRUE(info.open(QIODevice::ReadOnly));
  QJsonObject object = QJsonDocument::fromJson(info.readAll()).object();
  info.close();
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    // A null value removes the member: {"version": null} gives a description without a version.
    if (it.value().isNull()) object.remove(it.key());
    else object.insert(it.key(), it.value());
  }
  EXPECT_TRUE(info.open(QIODevice::WriteOnly | QIODevice::Truncate));
  info.write(QJsonDocument(object).toJson());
  return to;
}

void makeDeepTree(const QString& parent, int levels, int nameBytes) {
  QDir().mkpath(parent);
  int fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << parent.toStdString() << ": " << std::strerror(errno);
  for (int level = 0; level <= levels; ++level) {
    const int file = ::openat(fd, "part.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << std::strerror(errno);
    ASSERT_EQ(::write(file, "part", 4), 4);
    ::close(file);
    // The deepest folder gets its file but no subfolder: 25 levels make 25 folders and 26 files.
    if (level == levels) break;
    // Level 7 with 200 bytes is "007" and 197 times "d", so `nameBytes` must be at least 3.
    const QByteArray name = QByteArray::number(level).rightJustified(3, '0') + QByteArray(nameBytes - 3, 'd');
    ASSERT_EQ(::mkdirat(fd, name.constData(), 0755), 0) << std::strerror(errno);
    const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << std::strerror(errno);
    fd = next;
  }
  ::close(fd);
}

QString sha256Hex(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

Server::Server(const QString& root, const QString& certificate, const QString& key) {
  scheme_ = certificate.isEmpty() ? "http" : "https";
  QStringList args{testData("serve.py"), "--root", root};
  if (!certificate.isEmpty()) args << "--cert" << certificate << "--key" << key;
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start("/usr/bin/python3", args);
  // Output may arrive in pieces, so this waits until a whole line, the port number, is there. If
  // none comes, `port_` stays 0 and running() is false.
  while (process_.waitForReadyRead(10000) || process_.canReadLine()) {
    if (!process_.canReadLine()) continue;
    port_ = process_.readLine().trimmed().toInt();
    break;
  }
  EXPECT_GT(port_, 0) << "the test server did not start";
}

Server::~Server() {
  process_.kill();
  // Waits for the killed server to end, so that it no longer holds its port.
  process_.waitForFinished(5000);
}

QString Server::url(const QString& path) const {
  return QString("%1://127.0.0.1:%2/%3").arg(scheme_).arg(port_).arg(path);
}

}  // namespace testsupport
