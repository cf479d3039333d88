#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// A test of a real part whose program is missing skips with the reason; under CI (CI=true) it
// fails instead, so that a CI machine short of a dependency cannot pass by skipping.
#define QUILLMERE_SKIP_UNLESS(condition, reason)                            \
  do {                                                                      \
    if (!(condition)) {                                                     \
      if (qgetenv("CI") == "true") FAIL() << (reason) << " (required under CI)"; \
      GTEST_SKIP() << (reason);                                             \
    }                                                                       \
  } while (0)

// Every test process runs with its own HOME and XDG_CONFIG_HOME under a temporary directory;
// this makes the application object and that environment on first use.
namespace testsupport {

QString sandbox();             // the temporary HOME
QString dataDirectory();       // where the model manager keeps models
QString sourceDir();           // top of the repository
QString testData(const QString& name);
// Starts the process as the program does; src/tests/start_application.cpp, which every test
// executable builds and which links the composition root.
void startApplication();
// Empties the settings store and the data directory.
void resetState();

// Runs a program to its end (bounded); returns its standard output, fails the test on error.
QByteArray run(const QString& program, const QStringList& arguments, int* exitCode = nullptr);

// Packs a model directory with the reference package tool; returns the package path.
QString package(const QString& modelDir, const QString& outDir);

// A package of a model_info.json naming `shortName` and a file of `bytes` zeros, packed small
// (256 MiB become a few hundred KB) for tests that need a long unpacking or a big model.
void writeZerosPackage(const QString& path, const QString& shortName, qint64 bytes);

// A copy of the small committed model with its model_info.json members replaced.
QString modelCopy(const QString& parent, const QString& name, const QJsonObject& changes);

// Folders `levels` deep below `parent`, each name `nameBytes` long, with a small file at every
// level. 25 levels of 200 bytes go beyond the longest path the system takes, so the tree is
// built each folder relative to the one above.
void makeDeepTree(const QString& parent, int levels = 25, int nameBytes = 200);

// The hexadecimal SHA-256 of a file.
QString sha256Hex(const QString& path);

// A file server on 127.0.0.1 (HTTP, or HTTPS with a certificate), stopped with the object.
class Server {
public:
  Server(const QString& root, const QString& certificate = {}, const QString& key = {});
  ~Server();
  QString url(const QString& path) const;
  bool running() const { return port_ > 0; }

private:
  QProcess process_;
  QString scheme_;
  int port_ = 0;
};

// A small tmpfs of its own at `path` for the object's life. Mounting needs root: without it
// `mounted` is false and the test skips, saying why.
class SmallDisk {
public:
  explicit SmallDisk(const QString& path, const char* size = "64k");
  ~SmallDisk();
  bool mounted() const { return mounted_; }
  const QString& path() const { return path_; }
  // Takes every free byte with a hidden file, so that the next write fails with ENOSPC.
  void fill();
  bool makeReadOnly();

private:
  QString path_;
  bool mounted_ = false;
};

class AppTest : public ::testing::Test {
protected:
  // Before any member of a derived fixture can touch the settings storage.
  AppTest() { startApplication(); }
  void SetUp() override { resetState(); }
};

}  // namespace testsupport
