/*
 * Checks how ModelManager finds, orders, looks up, lists and deletes models, using real folders in
 * the data directory and in a temporary working directory. The constructor does the scanning, so
 * the tests that need folders write their descriptions first and build the manager afterwards; a
 * later change on disk is checked with a new manager. Tests about order and lookup skip the disk
 * and insert hand-made Model values instead. The last tests call the path and name helpers
 * directly, with tables of inputs and results and no fixture.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>

#include "files/tests/test_support.h"
#include "model_management/install_lock.h"
#include "model_management/model_files.h"
#include "model_management/model_manager.h"
#include "settings/settings.h"

namespace {
using testsupport::dataDirectory;

// Creates the folder with its parents and truncates an existing description, so a second call for
// the same folder replaces the first. A failed ASSERT_TRUE leaves only this helper; the calling
// test is marked failed but runs on.
void writeInfo(const QString& dir, const QByteArray& json) {
  QDir().mkpath(dir);
  QFile f(dir + "/model_info.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(json);
}

// Builds a description with the keys a scan needs. The version goes in without quotes, so that it
// is read as a JSON number. The two-string arg() fills %1 and %2 in one pass and leaves %3 for the
// number.
QByteArray info(const char* shortName, const char* type = "tiny", int version = 1) {
  return QString(R"({"shortName":"%1","type":"%2","version":%3,"API":1,"src":"S","trg":"T"})")
      .arg(shortName, type)
      .arg(version)
      .toUtf8();
}

// Reduces a list to its short names in list order, so one comparison checks both which models are
// there and how they are sorted.
QStringList shortNames(const QList<Model>& models) {
  QStringList out;
  for (const Model& m : models) out << m.shortName;
  return out;
}

// Gives each test an empty working directory of its own, so that models lying where the test
// program was started cannot turn up in a scan.
class ModelManagerTest : public testsupport::AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    // Must be read before the switch below, or TearDown() would have no directory to go back to.
    previous_ = QDir::currentPath();
    QDir::setCurrent(workdir_.path());  // the manager also scans the working directory
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time workdir_ removes it.
  void TearDown() override { QDir::setCurrent(previous_); }
  QTemporaryDir workdir_;
  QString previous_;
  Settings settings_;
};

// Of all the entries written here just two models remain: the staging folder, the description
// without a shortName, the folder without a description and the data directory itself drop out,
// and the two en-de-tiny copies count as one.
TEST_F(ModelManagerTest, ScansTheDataAndWorkingDirectories) {
  const QString data = dataDirectory();
  writeInfo(data + "/en-de-tiny-1", info("en-de-tiny"));
  writeInfo(data + "/de-en-base-1", info("de-en-base", "base"));
  writeInfo(data + "/extracting-abc1234", info("cs-en-tiny"));  // an unfinished install
  writeInfo(data + "/broken", "{\"modelName\": \"x\"}");
  QDir().mkpath(data + "/no-info");
  // Opening creates an empty file, and the temporary QFile closes it at the end of the statement.
  // The name alone decides whether it is listed: the one below, with a further dot before
  // ".tar.gz", is left out.
  QFile(data + "/model.tar.gz").open(QIODevice::WriteOnly);
  QFile(data + "/model.big.tar.gz").open(QIODevice::WriteOnly);
  writeInfo(data, info("data-dir-itself"));                  // "." is not a model
  writeInfo(workdir_.path() + "/copy", info("en-de-tiny"));  // same id as the data-dir copy

  ModelManager m(nullptr, &settings_);
  EXPECT_EQ(m.getDataDir().absolutePath(), data);
  EXPECT_EQ(shortNames(m.getInstalledModels()), (QStringList{"de-en-base", "en-de-tiny"}));
  // The working-directory copy replaced the one found first.
  EXPECT_EQ(m.getInstalledModels()[1].path, QDir::currentPath() + "/copy");
  EXPECT_EQ(m.getArchives(), QStringList{"model.tar.gz"});
  EXPECT_EQ(m.rowCount(), 2);
  // An id is the short name followed by a number taken from the repository URL, which is 0 for a
  // model that has none.
  EXPECT_EQ(m.getInstalledModels()[0].id(), "de-en-base0");
}

// insertLocalModel() answers true when it adds a row and false when it replaces the model with the
// same id.
TEST_F(ModelManagerTest, InsertionKeepsShortNameOrderAndReplacesTheSameModel) {
  ModelManager m(nullptr, &settings_);
  Model a, b, c;
  a.shortName = "de-en-base", b.shortName = "en-de-tiny", c.shortName = "en-de-base";
  EXPECT_TRUE(m.insertLocalModel(a));
  EXPECT_TRUE(m.insertLocalModel(b));
  // Created after the first two insertions, so that it counts the third alone.
  QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
  EXPECT_TRUE(m.insertLocalModel(c));
  ASSERT_EQ(inserted.count(), 1);
  // Argument 1 of rowsInserted is the first new row: en-de-base sorts between de-en-base at 0 and
  // en-de-tiny at 2, so it lands at 1.
  EXPECT_EQ(inserted[0][1].toInt(), 1);
  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  // The type is not part of a model's identity, so b still has the id of the row it replaces.
  b.type = "replaced";
  EXPECT_FALSE(m.insertLocalModel(b));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(shortNames(m.getInstalledModels()), (QStringList{"de-en-base", "en-de-base", "en-de-tiny"}));
  EXPECT_EQ(m.getInstalledModels()[2].type, "replaced");
}

TEST_F(ModelManagerTest, FindDirectModelPrefersTheFirstTinyOne) {
  ModelManager m(nullptr, &settings_);
  // The keys of srcTags are what a lookup matches; the value is only a label here.
  auto make = [](const char* name, const char* type, const char* src, const char* trg) {
    Model x;
    x.shortName = name, x.type = type, x.trgTag = trg;
    x.srcTags.insert(src, "lang");
    return x;
  };
  m.insertLocalModel(make("a", "base", "en", "de"));
  m.insertLocalModel(make("b", "tiny", "en", "de"));
  m.insertLocalModel(make("c", "tiny", "en", "de"));
  m.insertLocalModel(make("d", "base", "de", "fr"));
  m.insertLocalModel(make("e", "tinyish", "fr", "cs"));
  EXPECT_EQ(m.findDirectModel("en", "de")->shortName, "b");
  // This is the one model from fr to cs, so it is found although its type is not exactly "tiny".
  EXPECT_EQ(m.findDirectModel("fr", "cs")->shortName, "e");
  // Language tags are compared with their case.
  EXPECT_FALSE(m.findDirectModel("EN", "de"));
  // The arguments are source, target, pivot. The first step, en to de, prefers the tiny b over a
  // as a direct lookup does; the second, de to fr, has only d.
  auto pair = m.findPivotPair("en", "fr", "de");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.shortName, "b");
  EXPECT_EQ(pair->second.shortName, "d");
  // No model goes from de to cs. The one from fr to cs does not help, since only the given pivot
  // is tried.
  EXPECT_FALSE(m.findPivotPair("en", "cs", "de"));
}

TEST_F(ModelManagerTest, OnlyRealDirectoriesInsideTheDataDirectoryAreDeleted) {
  const QString data = dataDirectory();
  writeInfo(data + "/en-de-tiny-1", info("en-de-tiny"));
  // A sibling whose name extends the data directory's, and a working-directory model.
  const QString sibling = data + "-old/en-de-tiny-1";
  // A bare comparison of leading characters would take this path for one inside the data
  // directory, because "<data>-old/..." also starts with "<data>".
  writeInfo(sibling, info("en-fr-tiny"));
  writeInfo(workdir_.path() + "/wd", info("cs-en-tiny"));
  ModelManager m(nullptr, &settings_);
  ASSERT_EQ(m.getInstalledModels().size(), 2);

  // cs-en-tiny sorts before en-de-tiny, so the first entry is the one from the working directory.
  Model outside = *m.getInstalledModels().begin();  // cs-en-tiny, working directory
  EXPECT_FALSE(m.deleteInstalledModel(outside));
  EXPECT_TRUE(QFile::exists(workdir_.path() + "/wd/model_info.json"));

  Model fake;
  fake.shortName = "en-fr-tiny";
  fake.path = sibling;
  EXPECT_FALSE(m.isManagedModel(fake));
  EXPECT_FALSE(m.deleteInstalledModel(fake));
  EXPECT_TRUE(QFile::exists(sibling + "/model_info.json"));
  // Each of these spells the data directory itself; accepting one would let a deletion take every
  // installed model with it.
  for (const QString& tricky : {data, data + "/", data + "/.", data + "/en-de-tiny-1/.."}) {
    fake.path = tricky;
    EXPECT_FALSE(m.isManagedModel(fake)) << tricky.toStdString();
  }
  QDir(data + "-old").removeRecursively();

  // Both spies start after the refused deletions, so what they count belongs to the one that
  // succeeds.
  QSignalSpy removed(&m, &QAbstractItemModel::rowsAboutToBeRemoved);
  QSignalSpy changed(&m, &ModelManager::localModelsChanged);
  // Held as a copy, because the deletion takes the manager's own entry away.
  const Model managed = *m.getInstalledModelByPath(data + "/en-de-tiny-1");
  EXPECT_TRUE(m.deleteInstalledModel(managed));
  EXPECT_FALSE(QFileInfo::exists(data + "/en-de-tiny-1"));
  EXPECT_EQ(removed.count(), 1);
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(shortNames(m.getInstalledModels()), QStringList{"cs-en-tiny"});
  EXPECT_TRUE(QFileInfo::exists(data));
}

TEST_F(ModelManagerTest, TableShowsInstalledThenNewModels) {
  writeInfo(dataDirectory() + "/en-de-tiny-1", info("en-de-tiny"));
  ModelManager m(nullptr, &settings_);
  QJsonObject list = QJsonDocument::fromJson(R"({"models":[
      {"shortName":"en-de-tiny","url":"http://h/a.tar.gz","version":2,"API":1,"src":"S","trg":"T"},
      {"shortName":"cs-en-tiny","url":"http://h/b.tar.gz","version":1,"API":1,"src":"Czech","trg":"English"}]})")
                         .object();
  // The second argument becomes the repository URL of the parsed models. It matches the installed
  // copy's, so en-de-tiny version 2 counts as an update to version 1 and gets no row of its own;
  // cs-en-tiny is new and becomes row 1.
  m.parseRepositoryModels(list, "");  // same repository URL as the installed copy: an update
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(m.columnCount(), 6);
  EXPECT_EQ(m.data(m.index(0, ModelManager::LocalVer)).toInt(), 1);
  EXPECT_EQ(m.data(m.index(0, ModelManager::RemoteVer)), QVariant());  // the installed copy has no url
  EXPECT_EQ(m.data(m.index(1, ModelManager::Source)).toString(), "Czech");
  EXPECT_EQ(m.data(m.index(1, ModelManager::LocalVer)), QVariant());
  EXPECT_EQ(m.data(m.index(1, ModelManager::RemoteVer)).toInt(), 1);
  // 132 is Qt::AlignCenter: 4 for horizontal plus 128 for vertical centring.
  EXPECT_EQ(m.data(m.index(0, 4), Qt::TextAlignmentRole).toInt(), 132);
  EXPECT_EQ(m.data(m.index(1, 0), Qt::UserRole).value<Model>().shortName, "cs-en-tiny");
  // Row 2 lies past the end, so index() returns an invalid index and data() must answer it with an
  // empty value.
  EXPECT_EQ(m.data(m.index(2, 0)), QVariant());
  EXPECT_EQ(m.headerData(5, Qt::Horizontal).toString(), "Available");
  EXPECT_EQ(m.headerData(6, Qt::Horizontal), QVariant());
  EXPECT_EQ(m.headerData(0, Qt::Vertical), QVariant());
  EXPECT_EQ(shortNames(m.getUpdatedModels()), QStringList{"en-de-tiny"});
  // Parsing the list also records the offered version in the installed copy.
  EXPECT_EQ(m.getInstalledModels()[0].remoteversion, 2);
  // Lookups by id answer the installed copy before the remote one.
  EXPECT_FALSE(m.getModel("en-de-tiny0")->path.isEmpty());
  EXPECT_EQ(m.getModel("cs-en-tiny0")->url, "http://h/b.tar.gz");
  // The number must match too: this model's id ends in 0, so the right short name with a 1 finds
  // nothing.
  EXPECT_FALSE(m.getModel("cs-en-tiny1"));
  // The repository column names the settings' entry for the model's list URL.
  QSettingsMap repos{{"", Quillmere::Repository{"Local list", "", false}}};
  // Besides giving the column its name, setting the value reaches the manager at once and makes it
  // drop the models parsed above, which leaves the single installed row.
  settings_.newrepos.setValue(repos);
  EXPECT_EQ(m.data(m.index(0, ModelManager::Repo)).toString(), "Local list");
  // The change of repositories emptied the remote lists.
  EXPECT_TRUE(m.getRemoteModels().isEmpty());
  EXPECT_EQ(m.rowCount(), 1);
}

TEST_F(ModelManagerTest, DamagedDescriptionsAreReportedWithTheirFolderAndWhy) {
  const QString data = dataDirectory();
  writeInfo(data + "/not-json", "{\"shortName\": ");
  writeInfo(data + "/array", "[1, 2]");
  writeInfo(data + "/no-name", "{\"modelName\": \"x\"}");
  writeInfo(workdir_.path() + "/here", "nonsense");
  writeInfo(data + "/fine", info("en-de-tiny"));
  QDir().mkpath(data + "/no-description");  // not a model at all: nothing to say
  ModelManager m(nullptr, &settings_);
  EXPECT_EQ(shortNames(m.getInstalledModels()), QStringList{"en-de-tiny"});
  const QStringList problems = m.getScanProblems();
  // Four: not-json, array and no-name in the data directory, and here in the working directory.
  // One damaged folder does not stop the scan from finding the good one.
  ASSERT_EQ(problems.size(), 4) << problems.join('\n').toStdString();
  // The problem reported for a folder: the file, then why.
  auto about = [&problems](const QString& folder) {
    const QString head = "Invalid json file: " + folder + "/model_info.json: ";
    for (const QString& p : problems)
      if (p.startsWith(head)) return p.mid(head.size());
    return QString("<not reported>");
  };
  // Built from currentPath() and not from workdir_.path(), since the two may spell one folder
  // differently when a symbolic link is involved.
  const QString here = QDir::currentPath() + "/here";
  EXPECT_EQ(about(here), "illegal value in file " + here + "/model_info.json");
  EXPECT_EQ(about(data + "/array"), "it holds no description object");
  EXPECT_EQ(about(data + "/no-name"), "Model info is missing keys: shortName");
  // Only the end is compared, which leaves the parser's wording for the cut-off text open.
  EXPECT_TRUE(about(data + "/not-json").endsWith(" in file " + data + "/not-json/model_info.json"))
      << about(data + "/not-json").toStdString();
}

// Two copies of one model in the data directory, as a kill between moving a new copy in and
// removing the old one leaves them: the newer is used, in either order of the folder names.
TEST_F(ModelManagerTest, OfTwoCopiesTheNewerIsUsedWhateverTheFolderOrder) {
  const QString data = dataDirectory();
  // The two rounds swap which folder name holds the newer copy, so a scan that simply kept the
  // first or the last one found would fail in one of them.
  for (bool firstIsNewer : {true, false}) {
    SCOPED_TRACE(firstIsNewer);
    // Without this, the install times written in the first round would still lie in both folders
    // during the second.
    testsupport::resetState();
    const QString newer = data + (firstIsNewer ? "/copy-a" : "/copy-b");
    const QString older = data + (firstIsNewer ? "/copy-b" : "/copy-a");
    writeInfo(newer, info("en-de-tiny", "tiny", 2));
    writeInfo(older, info("en-de-tiny", "tiny", 1));
    ModelManager byVersion(nullptr, &settings_);
    ASSERT_EQ(byVersion.getInstalledModels().size(), 1);
    EXPECT_EQ(byVersion.getInstalledModels()[0].path, newer);

    // The same version: the later install.
    writeInfo(older, info("en-de-tiny", "tiny", 2));
    ModelMeta early, late;
    // Fixed times in UTC, 08:00 and 08:01, keep the outcome independent of the clock and time zone
    // of the machine.
    early.installedOn = QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC);
    late.installedOn = early.installedOn.addSecs(60);
    ASSERT_TRUE(writeModelMeta(late, newer));
    ASSERT_TRUE(writeModelMeta(early, older));
    ModelManager byTime(nullptr, &settings_);
    ASSERT_EQ(byTime.getInstalledModels().size(), 1);
    EXPECT_EQ(byTime.getInstalledModels()[0].path, newer);
  }
}

TEST_F(ModelManagerTest, StagingOfKilledInstallsIsRemovedAtStartUnlessAnInstallRuns) {
  const QString data = dataDirectory();
  writeInfo(data + "/en-de-tiny-1", info("en-de-tiny"));
  writeInfo(data + "/extracting-abc1234/m", info("cs-en-tiny"));
  writeInfo(data + "/extracting-removed-x1", info("de-en-tiny"));
  testsupport::makeDeepTree(data + "/extracting-removed-x1/deep");  // deeper than a path can name
  {
    // Another process installing: its staging is in use.
    const InstallLock other(data);
    ASSERT_TRUE(other.held());
    // Built while the lock is held elsewhere, so its constructor must leave both staging folders
    // alone.
    ModelManager m(nullptr, &settings_);
    EXPECT_TRUE(QFileInfo::exists(data + "/extracting-abc1234/m/model_info.json"));
    EXPECT_TRUE(QFileInfo::exists(data + "/extracting-removed-x1/deep/part.bin"));
  }
  // The lock went with the end of the block above, so this constructor may clear the staging
  // folders, including the tree too deep to be removed by full path names.
  ModelManager m(nullptr, &settings_);
  EXPECT_FALSE(QFileInfo::exists(data + "/extracting-abc1234"));
  EXPECT_FALSE(QFileInfo::exists(data + "/extracting-removed-x1"));
  EXPECT_EQ(shortNames(m.getInstalledModels()), QStringList{"en-de-tiny"});
  EXPECT_TRUE(QFileInfo::exists(data + "/en-de-tiny-1/model_info.json"));
}

TEST_F(ModelManagerTest, RemovalTakesHiddenCopiesOfTheModelToo) {
  const QString data = dataDirectory();
  writeInfo(data + "/copy-a", info("en-de-tiny"));
  writeInfo(data + "/copy-b", info("en-de-tiny"));
  writeInfo(data + "/other", info("de-en-tiny"));
  ModelManager m(nullptr, &settings_);
  // Three folders but two entries: copy-a and copy-b have the same id, so one hides the other.
  ASSERT_EQ(m.getInstalledModels().size(), 2);
  // Both folders have to go. If only the listed one were deleted, the next scan would find the
  // other and the model would seem to come back.
  EXPECT_TRUE(m.deleteInstalledModel(*m.installedModelsNamed("en-de-tiny").begin()));
  EXPECT_FALSE(QFileInfo::exists(data + "/copy-a"));
  EXPECT_FALSE(QFileInfo::exists(data + "/copy-b"));
  // A new manager scans the disk again, which shows that the removal is real and not just a change
  // to the list in memory.
  EXPECT_EQ(shortNames(ModelManager(nullptr, &settings_).getInstalledModels()), QStringList{"de-en-tiny"});
  EXPECT_TRUE(QDir(data).entryList({"extracting-*"}, QDir::Dirs).isEmpty());
}

TEST_F(ModelManagerTest, AShortNameTwoModelsShareNamesNeither) {
  ModelManager m(nullptr, &settings_);
  Model hand, fetched, other;
  hand.shortName = fetched.shortName = "en-de-tiny";
  // The number follows from h = 31 * h + c over the characters: 97, then 97 * 31 + 98 = 3105, then
  // 3105 * 31 + 99 = 96354.
  fetched.repositoryUrl = "abc";  // hash 96354
  other.shortName = "de-en-base";
  for (const Model& x : {hand, fetched, other}) m.insertLocalModel(x);
  // A short name that two installed models share is not enough to call one of them, so the full id
  // is given; a unique one stays short.
  EXPECT_EQ(m.invocationName(hand), "en-de-tiny0");
  EXPECT_EQ(m.invocationName(fetched), "en-de-tiny96354");
  EXPECT_EQ(m.invocationName(other), "de-en-base");
  struct Case {
    const char* name;
    QStringList ids;
  } cases[] = {{"en-de-tiny", {"en-de-tiny0", "en-de-tiny96354"}},
               {"en-de-tiny96354", {"en-de-tiny96354"}},
               {"en-de-tiny0", {"en-de-tiny0"}},
               {"de-en-base", {"de-en-base0"}},
               {"de-en-base0", {"de-en-base0"}},
               {"nope", {}}};
  for (const Case& c : cases) {
    QStringList ids;
    for (const Model& x : m.installedModelsNamed(c.name)) ids << x.id();
    // Sorted so that the comparison does not depend on the order in which the matches are
    // returned.
    ids.sort();
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(PackageHelpers, CommonPathPrefix) {
  struct Case {
    QStringList paths;
    const char* prefix;
  } cases[] = {{{"T/m/", "T/m/model.bin"}, "T/m"},
               {{"T/m/model.bin"}, "T/m"},
               {{"T/a.bin", "T/b.bin"}, "T"},
               {{"T/m1/x", "T/m2/y"}, "T"},
               {{"/t/T/m/", "/t/T/m/x"}, "/t/T/m"},
               {{}, ""},
               {{"abc"}, ""}};
  // The prefix ends at a whole folder: "T/m1/x" and "T/m2/y" share the characters "T/m", but the
  // result goes back to the last slash and is "T". With no slash at all it is empty.
  for (const Case& c : cases) EXPECT_EQ(commonPathPrefix(c.paths), c.prefix) << c.paths.join(',').toStdString();
}

TEST(PackageHelpers, DirectoryNamesFromFileNames) {
  struct Case {
    const char* file;
    const char* name;
  } cases[] = {{"en-de-tiny.tar.gz", "en-de-tiny"},
               {"model.tgz", "model.tgz"},
               {"a.tar.gz.tar.gz", "a"},
               {"..", "model"},
               {"...tar.gz", "model"},
               {"../../evil.tar.gz", "_.._evil"},
               {"a\\b.tar.gz", "a_b"},
               {".tar.gz", "model"},
               {"", "model"}};
  // Slashes and backslashes become "_" and leading dots go: "../../evil.tar.gz" gives ".._.._evil"
  // and then "_.._evil". When nothing is left, the name is "model". Only ".tar.gz" is taken off,
  // so "model.tgz" stays whole.
  for (const Case& c : cases) EXPECT_EQ(packageDirectoryName(c.file), c.name) << c.file;
}

// Cut in the middle, never through a character of two UTF-16 units, which would show its half
// as "?"; otherwise 60 units, "..." and the last 17.
TEST(PackageHelpers, ShortenedNamesKeepWholeCharacters) {
  const auto times = [](const char* piece, int n) {
    QString s;
    for (int i = 0; i < n; ++i) s += QString::fromUtf8(piece);
    return s;
  };
  const char* smile = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four UTF-8 bytes
  struct Case {
    const char* what;
    QString name, shown;
  } cases[] = {
      {"80 units stay whole", times("a", 80), times("a", 80)},
      {"81 units are cut", times("a", 40) + times("b", 41), times("a", 40) + times("b", 20) + "..." + times("b", 17)},
      {"one unit each, two UTF-8 bytes", times("\xC3\xA9", 100), times("\xC3\xA9", 60) + "..." + times("\xC3\xA9", 17)},
      {"pairs, the tail cut through one", times(smile, 64), times(smile, 30) + "..." + times(smile, 8)},
      {"both cuts through a pair", "a" + times(smile, 64), "a" + times(smile, 29) + "..." + times(smile, 8)},
      {"no cut through a pair", times(smile, 64) + "b", times(smile, 30) + "..." + times(smile, 8) + "b"},
      {"a pair ends the head", times("a", 58) + smile + times("c", 30),
       times("a", 58) + smile + "..." + times("c", 17)},
      {"a pair starts the tail", times("c", 70) + times(smile, 8) + "d",
       times("c", 60) + "..." + times(smile, 8) + "d"},
  };
  // The limit of 80 is 60 + 3 + 17, so a cut name is never longer than 80 units. For "a" and 64
  // smiles, 129 units, the head's 60 would end inside a pair and stops at 59, "a" and 29 smiles;
  // the tail's 17 would start inside one and keeps 16, 8 smiles.
  for (const Case& c : cases) EXPECT_EQ(shortenedName(c.name), c.shown) << c.what;
}

}  // namespace
