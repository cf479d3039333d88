/*
 * Runs ModelManager::installPackage on real archives inside a sandbox and checks the returned
 * model, the error signals and the files left on disk. The fixture first has a script write the
 * sample packages, then makes a manager over its own settings. Tests either pack a model directory
 * on the spot or name one of the script's archives, and mostly go through one helper that gathers
 * the errors of a single install. A successful install is judged by the model's directory below
 * the data directory, a refused one by a sandbox whose listing has not changed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRegularExpression>

#include "model_files.h"
#include "model_manager.h"
#include "settings.h"
#include "test_support.h"

namespace {
using testsupport::dataDirectory;
using testsupport::sandbox;

// Every path below the sandbox, so that a test can see that nothing appeared anywhere.
QStringList everything() {
  QStringList out;
  // Hidden and System matter here: without them dot files, broken links, fifos and device files
  // would be missing from the listing, and an unpacked one would go unnoticed.
  QDirIterator it(sandbox(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next();
  // QDirIterator promises no order, so two listings of the same tree compare equal only once
  // sorted.
  out.sort();
  return out;
}

class InstallTest : public testsupport::AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    packages_ = sandbox() + "/packages";
    // The last argument is a path outside packages_; UnsafeOrBrokenPackagesInstallNothing checks
    // that nothing has appeared there.
    testsupport::run("/usr/bin/python3",
                     {testsupport::testData("make_packages.py"), packages_, sandbox() + "/escaped-absolute"});
    manager_ = std::make_unique<ModelManager>(nullptr, &settings_);
  }
  // The spy lives for this one call, so errors of earlier installs are not counted. Messages are
  // appended to `errors`, which is not cleared first: pass an empty list to count them.
  std::optional<Model> install(const QString& file, QStringList* errors = nullptr) {
    QSignalSpy spy(manager_.get(), &ModelManager::error);
    QFile f(file);
    std::optional<Model> m = manager_->installPackage(&f, ModelMeta{});
    if (errors)
      for (const QList<QVariant>& e : spy) *errors << e[0].toString();
    return m;
  }
  QString packages_;
  Settings settings_;
  // Holds a pointer to settings_. Members are destroyed in reverse order, so it must stay declared
  // after settings_ to go first.
  std::unique_ptr<ModelManager> manager_;
};

TEST_F(InstallTest, AReferencePackageInstallsIntoTheDataDirectory) {
  const QString pkg = testsupport::package(QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/tiny", packages_);
  QSignalSpy changed(manager_.get(), &ModelManager::localModelsChanged);
  QStringList errors;
  std::optional<Model> m = install(pkg, &errors);
  ASSERT_TRUE(m) << errors.join('\n').toStdString();
  EXPECT_TRUE(errors.isEmpty());
  // At least one signal is required, not an exact number, so the manager may announce a single
  // install more than once.
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(m->shortName, "en-de-random");
  // The directory is the short name, a dash and digits, as in en-de-random-123. The digits vary,
  // so the test matches a pattern.
  EXPECT_TRUE(QRegularExpression("^en-de-random-[0-9]+$").match(QFileInfo(m->path).fileName()).hasMatch());
  // The canonical path has symbolic links resolved; the plain text of dataDirectory() could differ
  // from the model's path if the sandbox is reached through one.
  EXPECT_EQ(QFileInfo(m->path).absolutePath(), QFileInfo(dataDirectory()).canonicalFilePath());
  for (const char* f : {"model_info.json", "modelMeta.json", "model.npz", "vocab.spm", "config.kwantmul8bitalpha.yml"})
    EXPECT_TRUE(QFile::exists(m->path + "/" + f)) << f;
  EXPECT_EQ(testsupport::sha256Hex(m->path + "/model.npz"),
            testsupport::sha256Hex(QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/tiny/model.npz"));
  ASSERT_EQ(manager_->getInstalledModels().size(), 1);
  EXPECT_TRUE(manager_->isManagedModel(*m));
  // No temporary directory is left behind.
  EXPECT_TRUE(QDir(dataDirectory()).entryList({"extracting-*"}, QDir::Dirs).isEmpty());

  // Installing again leaves one copy: the new directory.
  std::optional<Model> again = install(pkg);
  ASSERT_TRUE(again);
  // The second install gets a directory of its own and the first one is removed, so a path kept
  // from an earlier result goes stale.
  EXPECT_NE(again->path, m->path);
  EXPECT_FALSE(QFileInfo::exists(m->path));
  ASSERT_EQ(manager_->getInstalledModels().size(), 1);
  EXPECT_EQ(manager_->getInstalledModels()[0].path, again->path);
  EXPECT_EQ(QDir(dataDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

// The shipped demo models install as users get them: the 8-bit model, its shortlist, the
// configuration naming both, and the description, byte for byte.
TEST_F(InstallTest, TheShippedDemoModelsInstallInTheFormUsersGet) {
  const QString demo = QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/demo";
  const QStringList names = QDir(demo).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  // With no demo directories the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(names.isEmpty()) << demo.toStdString();
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    const QString dir = demo + "/" + name;
    QStringList errors;
    std::optional<Model> m = install(testsupport::package(dir, packages_), &errors);
    ASSERT_TRUE(m) << errors.join('\n').toStdString();
    // The name joins the directory's name and the type: a directory xx-yy must install as
    // xx-yy-base.
    EXPECT_EQ(m->shortName, name + "-base");
    EXPECT_EQ(m->type, "base");
    for (const char* f : {"model.kwantmul8alpha.bin", "lex.bin", "vocab.spm", "config.kwantmul8bitalpha.yml"})
      EXPECT_EQ(testsupport::sha256Hex(m->path + "/" + f), testsupport::sha256Hex(dir + "/" + f)) << f;
    QFile config(m->path + "/config.kwantmul8bitalpha.yml");
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(config.readAll());
    EXPECT_TRUE(text.contains("model.kwantmul8alpha.bin")) << text.toStdString();
    EXPECT_TRUE(text.contains("lex.bin")) << text.toStdString();
  }
  // One entry for each demo shows that installing a different model leaves those already there in
  // place.
  EXPECT_EQ(manager_->getInstalledModels().size(), names.size());
}

// Each package must fail with exactly one error containing the given text and leave the sandbox as
// it was. Most are stopped when an entry's header is written; the last three fail on the archive
// format, the model description or the lack of any files.
TEST_F(InstallTest, UnsafeOrBrokenPackagesInstallNothing) {
  struct Case { const char* file; const char* message; } cases[] = {
      {"dotdot.tar.gz", "archive_write_header()"},
      {"inner-dotdot.tar.gz", "archive_write_header()"},
      {"absolute.tar.gz", "archive_write_header()"},
      {"symlink-out.tar.gz", "archive_write_header()"},
      {"symlink-abs.tar.gz", "archive_write_header()"},
      {"hardlink-out.tar.gz", "archive_write_header()"},
      {"device.tar.gz", "archive_write_header()"},
      {"fifo.tar.gz", "archive_write_header()"},
      {"model.zip", "Unrecognized archive format"},  // libarchive, tar only
      {"no-shortname.tar.gz", "contains errors: Model info is missing keys: shortName"},
      {"empty.tar.gz", "Did not extract any files from the model archive."}};
  // Taken after SetUp, so the sample packages are in both listings and only what an install adds
  // or removes shows up.
  const QStringList before = everything();
  for (const Case& c : cases) {
    QStringList errors;
    EXPECT_FALSE(install(packages_ + "/" + c.file, &errors)) << c.file;
    // Has to stop the test on failure, because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1) << c.file << ": " << errors.join('\n').toStdString();
    EXPECT_TRUE(errors[0].contains(c.message)) << c.file << ": " << errors[0].toStdString();
    EXPECT_EQ(everything(), before) << c.file;
    EXPECT_TRUE(manager_->getInstalledModels().isEmpty());
  }
  // Named directly as well, since the comparison above would miss a path that already existed when
  // `before` was taken.
  EXPECT_FALSE(QFileInfo::exists(sandbox() + "/escaped-absolute"));
  EXPECT_FALSE(QFileInfo::exists(sandbox() + "/evil"));
  EXPECT_FALSE(QFileInfo::exists(sandbox() + "/config/evil"));
}

// Accepts files at the top of the archive, several directories side by side, and a link that stays
// inside the package.
TEST_F(InstallTest, PackageLayouts) {
  const QString cwd = QDir::currentPath();
  std::optional<Model> top = install(packages_ + "/toplevel.tar.gz");
  ASSERT_TRUE(top);
  EXPECT_TRUE(QFile::exists(top->path + "/x.bin"));
  EXPECT_TRUE(QFile::exists(top->path + "/modelMeta.json"));
  std::optional<Model> two = install(packages_ + "/two-dirs.tar.gz");
  ASSERT_TRUE(two);
  EXPECT_TRUE(QFile::exists(two->path + "/a/x"));
  EXPECT_TRUE(QFile::exists(two->path + "/b/y"));
  EXPECT_FALSE(QFileInfo::exists(top->path));  // same model: replaced
  std::optional<Model> link = install(packages_ + "/symlink-in.tar.gz");
  ASSERT_TRUE(link);
  // symLinkTarget() returns an absolute path even for a relative link, so this shows that the link
  // leads to the file in the final directory and not to one used during extraction.
  EXPECT_EQ(QFileInfo(link->path + "/alias").symLinkTarget(), QFileInfo(link->path + "/data.bin").filePath());
  EXPECT_EQ(QDir::currentPath(), cwd);  // extraction leaves the working directory alone
  EXPECT_TRUE(QDir(dataDirectory()).entryList({"extracting-*"}, QDir::Dirs).isEmpty());
}

TEST_F(InstallTest, DirectoryNameComesFromTheGivenFileName) {
  QFile f(packages_ + "/toplevel.tar.gz");
  std::optional<Model> m = manager_->installPackage(&f, ModelMeta{}, "../../up.tar.gz");
  ASSERT_TRUE(m);
  EXPECT_TRUE(QFileInfo(m->path).fileName().startsWith("_.._up-"));
  EXPECT_EQ(QFileInfo(m->path).absolutePath(), QFileInfo(dataDirectory()).canonicalFilePath());
  QFile g(packages_ + "/toplevel.tar.gz");
  m = manager_->installPackage(&g, ModelMeta{}, "model.tgz");
  ASSERT_TRUE(m);
  // Unlike .tar.gz, the ending .tgz stays in the name.
  EXPECT_TRUE(QFileInfo(m->path).fileName().startsWith("model.tgz-"));
}

}  // namespace
