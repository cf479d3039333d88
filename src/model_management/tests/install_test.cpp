#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRegularExpression>

#include "files/tests/test_support.h"
#include "model_management/install_lock.h"
#include "model_management/model_files.h"
#include "model_management/model_manager.h"
#include "settings/settings.h"

namespace {
using testsupport::dataDirectory;
using testsupport::sandbox;

// Every path below the sandbox, so that a test can see that nothing appeared anywhere.
QStringList everything() {
  QStringList out;
  QDirIterator it(sandbox(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next();
  out.sort();
  return out;
}

// A package written by libarchive (Python's tarfile writes no sparse files), opened with the
// description as its first member; add() appends a member and the destructor closes it.
class PackageWriter {
public:
  explicit PackageWriter(const QString& path) {
    archive_write_set_format_pax_restricted(a_);
    archive_write_add_filter_gzip(a_);
    EXPECT_EQ(archive_write_open_filename(a_, path.toUtf8().constData()), ARCHIVE_OK);
    add("m/model_info.json", R"({"shortName":"xx-yy-tiny","version":1,"API":1,"src":"X","trg":"Y"})");
  }
  ~PackageWriter() {
    archive_entry_free(e_);
    archive_write_close(a_);
    archive_write_free(a_);
  }

  // A member of `size` bytes (default: the data's) whose data ends it; the hole before is sparse.
  void add(const QByteArray& name, const QByteArray& data, qint64 size = -1) {
    if (size < 0) size = data.size();
    archive_entry_clear(e_);
    archive_entry_set_pathname_utf8(e_, name.constData());
    archive_entry_set_filetype(e_, AE_IFREG);
    archive_entry_set_perm(e_, 0644);
    archive_entry_set_size(e_, size);
    if (size > data.size()) archive_entry_sparse_add_entry(e_, size - data.size(), data.size());
    EXPECT_EQ(archive_write_header(a_, e_), ARCHIVE_OK);
    archive_write_data(a_, data.constData(), data.size());
  }

private:
  archive* a_ = archive_write_new();
  archive_entry* e_ = archive_entry_new();
};

// The description, then one sparse file per size whose only data is its last byte, so that the
// package stays a few hundred bytes whatever the sizes.
QString sparsePackage(const QString& path, const QList<qint64>& sizes) {
  PackageWriter package(path);
  for (int i = 0; i < sizes.size(); ++i) package.add(QString("m/sparse%1.bin").arg(i).toUtf8(), "x", sizes[i]);
  return path;
}

// A package of the description and one small file at `member`.
QString memberPackage(const QString& path, const QByteArray& member) {
  PackageWriter(path).add(member, "x");
  return path;
}

// The largest file below the sandbox, to see that no oversized file was ever left anywhere.
qint64 largestFile() {
  qint64 largest = 0;
  QDirIterator it(sandbox(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) largest = std::max(largest, QFileInfo(it.next()).size());
  return largest;
}

class InstallTest : public testsupport::AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    packages_ = sandbox() + "/packages";
    testsupport::run("/usr/bin/python3",
                     {testsupport::testData("make_packages.py"), packages_, sandbox() + "/escaped-absolute"});
    manager_ = std::make_unique<ModelManager>(nullptr, &settings_);
  }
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
  std::unique_ptr<ModelManager> manager_;
};

TEST_F(InstallTest, AReferencePackageInstallsIntoTheDataDirectory) {
  const QString pkg = testsupport::package(QString(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/tiny", packages_);
  QSignalSpy changed(manager_.get(), &ModelManager::localModelsChanged);
  QStringList errors;
  std::optional<Model> m = install(pkg, &errors);
  ASSERT_TRUE(m) << errors.join('\n').toStdString();
  EXPECT_TRUE(errors.isEmpty());
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(m->shortName, "en-de-random");
  EXPECT_TRUE(QRegularExpression("^en-de-random-[0-9]+$").match(QFileInfo(m->path).fileName()).hasMatch());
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
  ASSERT_FALSE(names.isEmpty()) << demo.toStdString();
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    const QString dir = demo + "/" + name;
    QStringList errors;
    std::optional<Model> m = install(testsupport::package(dir, packages_), &errors);
    ASSERT_TRUE(m) << errors.join('\n').toStdString();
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
  EXPECT_EQ(manager_->getInstalledModels().size(), names.size());
}

TEST_F(InstallTest, UnsafeOrBrokenPackagesInstallNothing) {
  QString smiles;  // U+1F600, two UTF-16 units each
  for (int i = 0; i < 64; ++i) smiles += QString::fromUtf8("\xF0\x9F\x98\x80");
  struct Case { const char* file; QString message; } cases[] = {
      {"dotdot.tar.gz", "archive_write_header(): the entry ../evil lies outside"},
      {"inner-dotdot.tar.gz", "archive_write_header(): the entry m/a/../../../evil lies outside"},
      {"absolute.tar.gz", "archive_write_header()"},
      // Only files and folders: no link of any kind, however harmless its text looks.
      {"symlink-out.tar.gz", "archive_write_header(): the entry m/link is a symbolic link"},
      {"symlink-abs.tar.gz", "archive_write_header(): the entry m/link is a symbolic link"},
      {"symlink-in.tar.gz", "archive_write_header(): the entry m/alias is a symbolic link"},
      {"link-chain.tar.gz", "archive_write_header(): the entry m/a/b/d is a symbolic link"},
      {"hardlink-out.tar.gz", "archive_write_header(): the entry m/hard is a hard link"},
      {"hardlink-in.tar.gz", "archive_write_header(): the entry m/twin is a hard link"},
      {"device.tar.gz", "archive_write_header(): the entry m/dev is a device"},
      {"block-device.tar.gz", "archive_write_header(): the entry m/disk is a device"},
      {"fifo.tar.gz", "archive_write_header(): the entry m/pipe is a FIFO"},
      // Bounded: 10,000 files and folders, 4 GiB with sparse files at their full size.
      {"many-files.tar.gz", "The model archive holds more than 10000 files and folders; it is refused."},
      {"sparse-100GiB.tar.gz", "The model archive unpacks to more than 4294967296 bytes; it is refused."},
      {"sparse-sum.tar.gz", "The model archive unpacks to more than 4294967296 bytes; it is refused."},
      {"long-name.tar.gz", "has a name of 300 bytes, longer than the 255 bytes a file name may have"},
      // Shortened in the message at whole characters.
      {"smiles.tar.gz", "the entry m/" + smiles.left(58) + "..." + smiles.right(16) + " has a name of 256 bytes"},
      {"deep.tar.gz", "bytes, longer than the 4095 bytes a path may have"},
      {"damaged-header.tar.gz", "archive_read_next_header(): the model archive is damaged or cannot be read: "
                                "Damaged tar archive"},
      {"model.zip", "Unrecognized archive format"},  // libarchive, tar only
      {"no-shortname.tar.gz", "contains errors: Model info is missing keys: shortName"},
      {"empty.tar.gz", "Did not extract any files from the model archive."}};
  sparsePackage(packages_ + "/sparse-100GiB.tar.gz", {qint64(100) << 30});
  // Each below the bound, together one byte over it.
  sparsePackage(packages_ + "/sparse-sum.tar.gz", {qint64(2) << 30, (qint64(2) << 30) + 1});
  memberPackage(packages_ + "/smiles.tar.gz", "m/" + smiles.toUtf8());
  EXPECT_LT(QFileInfo(packages_ + "/sparse-100GiB.tar.gz").size(), 2000);
  const QStringList before = everything();
  for (const Case& c : cases) {
    QStringList errors;
    EXPECT_FALSE(install(packages_ + "/" + c.file, &errors)) << c.file;
    ASSERT_EQ(errors.size(), 1) << c.file << ": " << errors.join('\n').toStdString();
    EXPECT_TRUE(errors[0].contains(c.message)) << c.file << ": " << errors[0].toStdString() << "\n"
                                               << c.message.toStdString();
    EXPECT_EQ(everything(), before) << c.file;
    EXPECT_TRUE(manager_->getInstalledModels().isEmpty());
  }
  EXPECT_LT(largestFile(), qint64(64) << 20);
  EXPECT_FALSE(QFileInfo::exists(sandbox() + "/escaped-absolute"));
  EXPECT_FALSE(QFileInfo::exists(sandbox() + "/evil"));
  EXPECT_FALSE(QFileInfo::exists(sandbox() + "/config/evil"));
}

// A path in an installed model may be as long as the system takes, and not one byte longer.
TEST_F(InstallTest, InstalledPathsFitTheSystemsLimit) {
  // The model's folder, "<data>/<60 letters>-<ten digits of seconds>", is longer than the
  // staging folder, so the paths are longest there.
  const int folder = QFile::encodeName(dataDirectory()).size() + 1 + 60 + 1 + 10;
  const int room = PATH_MAX - 1 - folder - 1;  // what a path inside the folder may take
  for (const int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const QString name = QString(60, extra ? 'q' : 'p') + ".tar.gz";  // two folders, however quick
    QByteArray inside(room + extra, 'r');
    for (int i = 150; i < inside.size() - 1; i += 200) inside[i] = '/';
    QFile f(memberPackage(packages_ + "/member.tar.gz", "m/" + inside));
    QSignalSpy errors(manager_.get(), &ModelManager::error);
    const std::optional<Model> m = manager_->installPackage(&f, ModelMeta{}, name);
    if (extra == 0) {
      ASSERT_TRUE(m) << (errors.isEmpty() ? "" : errors[0][0].toString().toStdString());
      const QByteArray full = QFile::encodeName(m->path) + "/" + inside;
      EXPECT_EQ(full.size(), PATH_MAX - 1);
      const int fd = ::open(full.constData(), O_RDONLY);
      EXPECT_GE(fd, 0) << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    } else {
      EXPECT_FALSE(m);
      ASSERT_EQ(errors.size(), 1);
      const QString message = errors[0][0].toString();
      EXPECT_TRUE(message.contains(QString("would lie at a path of %1 bytes, longer than the %2 bytes a path may have")
                                       .arg(PATH_MAX)
                                       .arg(PATH_MAX - 1)))
          << message.toStdString();
    }
    EXPECT_TRUE(QDir(dataDirectory()).entryList({"extracting-*"}, QDir::Dirs).isEmpty());
  }
}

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
  EXPECT_EQ(QDir::currentPath(), cwd);  // extraction leaves the working directory alone
  EXPECT_TRUE(QDir(dataDirectory()).entryList({"extracting-*"}, QDir::Dirs).isEmpty());
}

TEST_F(InstallTest, AnInstallUnderWayElsewhereIsReportedAndNothingChanges) {
  const QStringList before = everything();
  {
    const InstallLock other(dataDirectory());
    ASSERT_TRUE(other.held());
    QStringList errors;
    EXPECT_FALSE(install(packages_ + "/toplevel.tar.gz", &errors));
    EXPECT_EQ(errors, QStringList{"Another model is being installed into " + dataDirectory() +
                                  " right now; try again when that install has finished."});
    EXPECT_EQ(everything(), before);
  }
  EXPECT_TRUE(install(packages_ + "/toplevel.tar.gz"));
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
  EXPECT_TRUE(QFileInfo(m->path).fileName().startsWith("model.tgz-"));
}

// The model's folder is the package's name up to ".tar.gz", "-" and ten digits of seconds: 244
// bytes before ".tar.gz" make a folder name of 255, as long as a file name may be; one byte more
// is refused before anything is unpacked. Bytes count, not characters.
TEST_F(InstallTest, APackageNameTooLongForTheModelsFolderIsRefusedUpFront) {
  const QString uu = QString::fromUtf8("\xC3\xBC"), euro = QString::fromUtf8("\xE2\x82\xAC");  // 2 and 3 bytes
  struct Case {
    QString file;
    QString folder;   // the model folder's name before its seconds, when it installs
    int folderBytes;  // when refused: the folder name's length
    QString shown;    // the file name as the message shortens it
  } cases[] = {
      {QString(244, 'n') + ".tar.gz", QString(244, 'n'), 0, {}},
      {QString(245, 'n') + ".tar.gz", {}, 256, QString(60, 'n') + "..." + QString(10, 'n') + ".tar.gz"},
      // Without ".tar.gz" the whole name counts.
      {QString(241, 'n') + ".tgz", {}, 256, QString(60, 'n') + "..." + QString(13, 'n') + ".tgz"},
      {uu.repeated(122) + ".tar.gz", uu.repeated(122), 0, {}},
      {euro.repeated(81) + "ab.tar.gz", {}, 256, euro.repeated(60) + "..." + euro.repeated(8) + "ab.tar.gz"},
      {euro.repeated(82) + ".tar.gz", {}, 257, euro.repeated(60) + "..." + euro.repeated(10) + ".tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    const QString file = memberPackage(packages_ + "/" + c.file, "m/x.bin");
    const QStringList before = everything();
    QStringList errors;
    const std::optional<Model> m = install(file, &errors);
    if (!c.folderBytes) {
      ASSERT_TRUE(m) << errors.join('\n').toStdString();
      const QString folder = QFileInfo(m->path).fileName();
      EXPECT_TRUE(QRegularExpression("^" + c.folder + "-[0-9]{10}$").match(folder).hasMatch()) << folder.toStdString();
      EXPECT_EQ(folder.toUtf8().size(), 255);
      EXPECT_TRUE(QFile::exists(m->path + "/x.bin"));
    } else {
      EXPECT_FALSE(m);
      EXPECT_EQ(errors,
                QStringList{QString("The model archive is refused: the file name %1 gives the model directory a "
                                    "name of %2 bytes, longer than the 255 bytes a file name may have.")
                                .arg(c.shown)
                                .arg(c.folderBytes)});
      EXPECT_EQ(everything(), before);
    }
    QFile::remove(file);
  }
}

// A second install in the same second takes the suffix "-2", which counts against the longest
// name before anything is unpacked: with 244 bytes before ".tar.gz" the name would be 257 bytes
// long, with 242 bytes it is 255 and installs.
TEST_F(InstallTest, TheSuffixOfANameTakenAlreadyCountsUpFront) {
  struct Case {
    int stem;
    bool installs;
  } cases[] = {{244, false}, {242, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    const QString stem(c.stem, 'n');
    const QString file = memberPackage(packages_ + "/" + stem + ".tar.gz", "m/x.bin");
    // Every name the install could take in the next minute without a suffix is taken already.
    const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000;
    for (qint64 s = now; s < now + 60; ++s) QDir().mkpath(dataDirectory() + "/" + stem + "-" + QString::number(s));
    const QStringList before = everything();
    QStringList errors;
    const std::optional<Model> m = install(file, &errors);
    if (c.installs) {
      ASSERT_TRUE(m) << errors.join('\n').toStdString();
      const QString folder = QFileInfo(m->path).fileName();
      EXPECT_TRUE(QRegularExpression("^" + stem + "-[0-9]{10}-2$").match(folder).hasMatch()) << folder.toStdString();
      EXPECT_EQ(folder.toUtf8().size(), 255);
    } else {
      EXPECT_FALSE(m);
      EXPECT_EQ(errors, QStringList{"The model archive is refused: the file name " + QString(60, 'n') + "..." +
                                    QString(10, 'n') + ".tar.gz" +
                                    " gives the model directory a name of 257 bytes, longer than the 255 bytes a file "
                                    "name may have."});
      EXPECT_EQ(everything(), before) << "nothing unpacked";
    }
    QFile::remove(file);
  }
}

// A real full disk: a small tmpfs mounted over the data directory for the test's length.
class FullDiskTest : public InstallTest {
protected:
  // False, with the reason, when the tmpfs cannot be mounted (that needs root).
  bool mountSmallDisk(const QString& options, QString* why) {
    if (geteuid() != 0) {
      *why = "mounting a tmpfs needs root";
      return false;
    }
    QProcess mount;
    mount.setProcessChannelMode(QProcess::MergedChannels);
    mount.start("mount", {"-t", "tmpfs", "-o", options, "quillmere-test", dataDirectory()});
    if (!mount.waitForFinished(30000) || mount.exitCode() != 0) {
      *why = "could not mount a tmpfs: " + QString::fromUtf8(mount.readAll());
      return false;
    }
    mounted_ = true;
    manager_ = std::make_unique<ModelManager>(nullptr, &settings_);  // on the new disk
    return true;
  }
  void TearDown() override {
    manager_.reset();
    if (mounted_) testsupport::run("umount", {dataDirectory()});
    InstallTest::TearDown();
  }
  // What the disk holds besides the install lock.
  QStringList onDisk() const {
    QStringList names = QDir(dataDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.removeAll(InstallLock::fileName());
    return names;
  }
  bool mounted_ = false;
};

TEST_F(FullDiskTest, APackageThatDoesNotFitIsRefusedBeforeAnythingIsWritten) {
  QString why;
  if (!mountSmallDisk("size=8m", &why)) GTEST_SKIP() << why.toStdString();
  // 64 MiB of zeros packed into some 64 KB, onto 8 MiB.
  const QString big = sandbox() + "/big.tar.gz";
  testsupport::writeZerosPackage(big, "xx-yy-tiny", qint64(64) << 20);
  ASSERT_LT(QFileInfo(big).size(), 1 << 20);
  QStringList errors;
  EXPECT_FALSE(install(big, &errors));
  ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
  EXPECT_TRUE(errors[0].startsWith("The model archive unpacks to 67108910 bytes, but only ")) << errors[0].toStdString();
  EXPECT_TRUE(errors[0].endsWith(" bytes are free in " + dataDirectory() + ".")) << errors[0].toStdString();
  EXPECT_TRUE(onDisk().isEmpty()) << onDisk().join(' ').toStdString();
  EXPECT_TRUE(manager_->getInstalledModels().isEmpty());
  // The disk itself is fine: a package that fits installs.
  EXPECT_TRUE(install(packages_ + "/toplevel.tar.gz"));
}

TEST_F(FullDiskTest, ADiskThatFillsDuringExtractionLeavesNothingBehind) {
  QString why;
  // Room for the bytes, but for few files: the disk runs out while the package unpacks.
  if (!mountSmallDisk("size=8m,nr_inodes=24", &why)) GTEST_SKIP() << why.toStdString();
  QStringList errors;
  EXPECT_FALSE(install(packages_ + "/many-small.tar.gz", &errors));
  ASSERT_FALSE(errors.isEmpty());
  EXPECT_TRUE(errors[0].startsWith("Trouble while extracting language model after call to archive_write_header()"))
      << errors[0].toStdString();
  EXPECT_TRUE(onDisk().isEmpty()) << onDisk().join(' ').toStdString();
  EXPECT_TRUE(manager_->getInstalledModels().isEmpty());
  EXPECT_TRUE(install(packages_ + "/toplevel.tar.gz"));
}

}  // namespace
