// Model packages come from the network. Whatever the bytes, an install ends with only files and
// folders inside the data folder, none larger than a package may unpack to, no staging left,
// and nothing anywhere else in the sandbox.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "model_management/model_manager.h"
#include "settings/settings.h"
#include "startup.h"

// Qt 5.15's JSON parser loses the object a duplicate key replaces; that leak is the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt5Core.so\n"; }

namespace fs = std::filesystem;

namespace {
void discard(QtMsgType, const QMessageLogContext&, const QString&) {}

QTemporaryDir* sandbox() {
  static QTemporaryDir dir(QDir::tempPath() + "/quillmere-fuzz-XXXXXX");
  return &dir;
}

std::string root() { return sandbox()->path().toStdString(); }
std::string dataDirectory() { return root() + "/config/Quillmere"; }
std::string packagePath() { return root() + "/package"; }

[[noreturn]] void fail(const std::string& what, const fs::path& where) {
  std::fprintf(stderr, "package install: %s: %s\n", what.c_str(), where.c_str());
  std::abort();
}

// What may lie in the sandbox outside the data folder: the folders above it and the package
// being installed. (The working directory stays libFuzzer's, which finds its corpus through it.)
const std::set<std::string>& outsideAllowed() {
  static const std::set<std::string> allowed{root() + "/config", dataDirectory(), packagePath()};
  return allowed;
}

void walkSandbox() {
  const std::string data = dataDirectory() + "/";
  for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const fs::file_status status = fs::symlink_status(path);  // a link is judged, never followed
    if (path.string().rfind(data, 0) != 0 && !outsideAllowed().count(path.string())) fail("written outside", path);
    if (fs::is_symlink(status)) fail("a link", path);
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) fail("neither file nor folder", path);
    if (fs::is_regular_file(status) && qint64(fs::file_size(path)) > ModelManager::maxPackageBytes)
      fail("a file over the bound", path);
    if (path.parent_path() == dataDirectory() && path.filename().string().rfind("extracting-", 0) == 0)
      fail("staging left behind", path);
  }
}

// The next input starts from an empty data folder.
void clearDataDirectory() {
  for (const auto& entry : fs::directory_iterator(dataDirectory())) fs::remove_all(entry.path());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qInstallMessageHandler(discard);
  const QByteArray home = sandbox()->path().toUtf8();
  QDir(sandbox()->path()).mkpath("config/Quillmere");
  setenv("HOME", home.constData(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").constData(), 1);
  registerRecordTypes();
  static int argc = 1;
  static char name[] = "package_install_fuzz";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
  QCoreApplication::setApplicationName("Quillmere");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    QFile package(QString::fromStdString(packagePath()));
    if (!package.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail("cannot write the package", packagePath());
    package.write(reinterpret_cast<const char*>(data), qint64(size));
  }
  // One manager for every input (its network client makes a fresh one costly); what an input
  // installed is gone from disk before the next, so only its list entry stays behind.
  static Settings settings;
  static ModelManager manager(nullptr, &settings);
  QFile package(QString::fromStdString(packagePath()));
  const std::optional<Model> model = manager.installPackage(&package, ModelMeta{}, "package.tar.gz");
  if (model && !QFileInfo(model->path).absolutePath().startsWith(QString::fromStdString(dataDirectory())))
    fail("installed outside the data folder", model->path.toStdString());
  walkSandbox();
  clearDataDirectory();
  return 0;
}
