/*
 * Checks the model records and the files they are read from, with no server involved: how an id is
 * built, when two models match or one is outdated, how a JSON description turns into a model, and
 * how install metadata and repositories survive being written and read back. The tests are mostly
 * tables of cases, with the input printed beside a failed expectation so that the row can be
 * found. Parsing tests feed JSON text through one small helper, while the file tests work in a
 * temporary directory of their own. No state passes from one test to another, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "files/tests/test_support.h"
#include "model_management/model.h"
#include "model_management/model_files.h"
#include "settings/repository.h"

namespace {

// Text that is not valid JSON, or whose root is not an object, yields an empty object here; a typo
// in a test literal therefore shows up as missing keys, not as a parse error.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// The id is the short name with the decimal hash appended and no separator. An empty address
// hashes to 0 and still adds its digit, giving "en-de-tiny0".
TEST(ModelId, ShortNameFollowedByTheRepositoryHash) {
  // 31-multiplier hash worked by hand: "abc" = (97 * 31 + 98) * 31 + 99.
  struct Case { const char* url; const char* id; } cases[] = {
      {"", "en-de-tiny0"}, {"abc", "en-de-tiny96354"}, {"a", "en-de-tiny97"}};
  for (const Case& c : cases) {
    Model m;
    m.shortName = "en-de-tiny";
    m.repositoryUrl = c.url;
    EXPECT_EQ(m.id(), c.id) << c.url;
  }
  // Wraps modulo 2^32: a scalar loop in 64 bits, reduced.
  const QString url = "https://models.example.org/a/very/long/list/models.json";
  // Reducing at each step keeps h below 2^32, so h * 31 plus one UTF-16 unit stays below 2^37 and
  // cannot overflow the 64 bits. The result equals what 32-bit unsigned arithmetic gives by
  // wrapping.
  quint64 h = 0;
  for (QChar c : url) h = (h * 31 + c.unicode()) % (quint64(1) << 32);
  EXPECT_EQ(repositoryHash(url), quint32(h));
}

// Equality is deliberately not symmetric here: a has no path or url and so matches b, while b has
// both and finds them different in a. Operand order matters to callers that search with a partly
// filled model; isSameModel compares identity and ignores the path.
TEST(ModelEquality, OnlyTheLeftSidesEmptyFieldsAreWildcards) {
  Model a, b;
  a.shortName = b.shortName = "en-de-tiny";
  b.path = "/x/one";
  b.url = "http://h/p.tar.gz";
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(b == a);
  a.path = "/x/two";
  EXPECT_FALSE(a == b);  // same id, different copies
  EXPECT_TRUE(a.isSameModel(b));
}

// Either a higher remote version or a higher remote API is enough, as the row 1,1,1,2 shows. A
// local value of -1 means unknown and rules out an update even against 5,5; equal or older remote
// values do not count.
TEST(ModelOutdated, NeedsKnownLocalVersionAndApi) {
  struct Case { int lv, la, rv, ra; bool outdated; } cases[] = {
      {1, 1, 2, 1, true}, {1, 1, 1, 2, true}, {2, 1, 1, 1, false}, {-1, 1, 5, 5, false}, {1, -1, 5, 5, false},
      {1, 1, 1, 1, false}};
  for (const Case& c : cases) {
    Model m;
    m.localversion = c.lv, m.localAPI = c.la, m.remoteversion = c.rv, m.remoteAPI = c.ra;
    EXPECT_EQ(m.outdated(), c.outdated) << c.lv << c.la << c.rv << c.ra;
  }
}

TEST(ParseModelInfo, VersionsAndApiByOrigin) {
  struct Case { const char* version; int expected; } cases[] = {{"2.0", 2}, {"\"2\"", 0}, {"2.5", 0}, {"7", 7}};
  for (const Case& c : cases) {
    // The version text is pasted in unquoted, so the row that carries its own quotes becomes a
    // JSON string and the others become numbers.
    const QJsonObject o = json(QString(R"({"shortName":"en-de-tiny","url":"u","version":%1,"API":3})")
                                   .arg(c.version).toUtf8());
    auto local = parseModelInfo(o, ModelOrigin::Local);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->localversion, c.expected) << c.version;
    EXPECT_EQ(local->localAPI, 3);
    EXPECT_EQ(local->remoteversion, -1);
    auto remote = parseModelInfo(o, ModelOrigin::Remote);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->remoteversion, c.expected);
    EXPECT_EQ(remote->localversion, -1);
  }
  // An absent version stays at -1, unlike an unusable one, which becomes 0. outdated() relies on
  // that difference, since only -1 stands for unknown.
  auto bare = parseModelInfo(json(R"({"shortName":"x"})"), ModelOrigin::Local);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->localversion, -1);
  EXPECT_EQ(bare->localAPI, -1);
}

// The url is required only of remote descriptions. A shortName that is a number or an empty string
// counts as missing, and when several keys are missing they are listed with shortName before url.
TEST(ParseModelInfo, MissingKeysAreNamedInOrder) {
  struct Case { const char* object; ModelOrigin origin; const char* error; } cases[] = {
      {R"({"shortName":"a"})", ModelOrigin::Local, nullptr},
      {R"({"shortName":"a"})", ModelOrigin::Remote, "Model info is missing keys: url"},
      {R"({"modelName":"a"})", ModelOrigin::Remote, "Model info is missing keys: shortName url"},
      {R"({"shortName":7,"url":"u"})", ModelOrigin::Remote, "Model info is missing keys: shortName"},
      {R"({"shortName":"","url":""})", ModelOrigin::Local, "Model info is missing keys: shortName"}};
  for (const Case& c : cases) {
    QString error;
    auto model = parseModelInfo(json(c.object), c.origin, &error);
    EXPECT_EQ(bool(model), c.error == nullptr) << c.object;
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
}

// From "en-de-base" with src "English" come the source tags {en: English} and the target tag "de";
// an empty srcTags object counts as not given. Two parts, as in "en-de", derive nothing. Tags that
// are given win over the name: "en-de-x" keeps cs and fr.
TEST(ParseModelInfo, LanguageTagsFromShortNamesOfThreeParts) {
  auto base = parseModelInfo(json(R"({"shortName":"en-de-base","src":"English","srcTags":{}})"), ModelOrigin::Local);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->srcTags, (QVariantMap{{"en", "English"}}));
  EXPECT_EQ(base->trgTag, "de");
  auto pair = parseModelInfo(json(R"({"shortName":"en-de","src":"English"})"), ModelOrigin::Local);
  EXPECT_TRUE(pair->srcTags.isEmpty());
  EXPECT_TRUE(pair->trgTag.isEmpty());
  auto given = parseModelInfo(json(R"({"shortName":"en-de-x","trgTag":"fr","srcTags":{"cs":"Czech"}})"),
                              ModelOrigin::Local);
  EXPECT_EQ(given->srcTags, (QVariantMap{{"cs", "Czech"}}));
  EXPECT_EQ(given->trgTag, "fr");
}

// A digest is exactly 64 hex digits, stored as 32 raw bytes; anything else leaves the checksum
// empty. The row with a space matters because QByteArray::fromHex skips characters that are not
// hex, so decoding alone would accept it. The 62-digit row is valid hex but only 31 bytes.
TEST(ParseModelInfo, ChecksumMustBeAWholeDigest) {
  const QString good = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case { QString text; bool kept; } cases[] = {
      {good, true},
      {good.left(62), false},
      {good.left(63) + "g", false},   // a stray letter is not dropped
      {good.left(32) + " " + good.mid(32), false},
      {"", false}};
  for (const Case& c : cases) {
    Model m;
    m.set("checksum", c.text);
    EXPECT_EQ(m.checksum.size(), c.kept ? 32 : 0) << c.text.toStdString();
  }
  Model m;
  m.set("checksum", good);
  // toHex writes lower case, so the mixed-case input is lowered before comparing.
  EXPECT_EQ(m.checksum.toHex(), good.toLower().toLatin1());
}

// A name no command line can give is refused, with the character named; everything printable
// stays, whatever the script.
TEST(ParseModelInfo, ShortNamesWithControlCharactersAreRefused) {
  struct Case {
    QString name;
    const char* refused;  // the character named, or nothing
  } cases[] = {
      {"en-de-tiny", nullptr},
      {QString("de") + QChar(0) + "en", "U+0000"},
      {"en\tde", "U+0009"},
      {"en-de\n", "U+000A"},
      {"\x1b[2Jen-de", "U+001B"},
      {"en de", nullptr},
      {QString("en-de") + QChar(0x7F), "U+007F"},
      {QString(QChar(0x85)) + "en", "U+0085"},
      {QString("en") + QChar(0x9F), "U+009F"},
      {QString("en") + QChar(0xA0) + "de", nullptr},  // a no-break space is printable
      {QString::fromUtf8("\xc3\xbc-de-\xf0\x9f\x98\x80"), nullptr},
  };
  for (const Case& c : cases) {
    for (ModelOrigin origin : {ModelOrigin::Local, ModelOrigin::Remote}) {
      QString error;
      // The url is supplied so that the remote pass cannot fail for a missing key and hide the
      // verdict on the name.
      const auto model = parseModelInfo({{"shortName", c.name}, {"url", "http://h/m.tar.gz"}}, origin, &error);
      // Names are traced as hex because NUL, newline or escape characters would garble the failure
      // output.
      const std::string trace = c.name.toUtf8().toHex().toStdString();
      EXPECT_EQ(model.has_value(), c.refused == nullptr) << trace;
      EXPECT_EQ(error, c.refused ? QString("The short name contains the control character ") + c.refused : QString())
          << trace;
    }
  }
}

TEST(ModelFiles, ReadModelInfoMessages) {
  QTemporaryDir dir;
  QString error;
  EXPECT_TRUE(readModelInfo(dir.path(), &error).isEmpty());
  EXPECT_EQ(error, "File " + dir.path() + "/model_info.json does not exist");
  QFile f(dir.path() + "/model_info.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The object is cut off after its first key, so the file exists and opens but fails to parse;
  // only the ending of the message, which names the file, is pinned.
  f.write("{\"shortName\": ");
  f.close();
  EXPECT_TRUE(readModelInfo(dir.path(), &error).isEmpty());
  EXPECT_TRUE(error.endsWith(" in file " + dir.path() + "/model_info.json")) << error.toStdString();
}

// Judged by the size the file system gives; a pipe, which gives none, is refused unopened as no
// regular file.
TEST(ModelFiles, ADescriptionOverOneMebibyteIsRefused) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/model_info.json";
  const QString refusal = "File " + path + " is larger than 1048576 bytes";
  const QByteArray description = R"({"shortName": "en-de-tiny"})";
  enum Kind { Written, Sparse };
  struct Case {
    const char* what;
    Kind kind;
    int size;
    QString error;  // empty: read
  } cases[] = {
      {"exactly 1 MiB", Written, 1 << 20, {}},
      {"one byte more, sparse", Sparse, (1 << 20) + 1, refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(path);
    // Trailing spaces are legal JSON whitespace, so the 27-byte description padded to 1048576
    // bytes still parses, and the limit itself is shown to be allowed.
    const QByteArray padded = description + QByteArray(c.size - description.size(), ' ');
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    if (c.kind == Written) {
      ASSERT_EQ(f.write(padded), c.size);
    } else {
      ASSERT_TRUE(f.resize(c.size));  // sparse: nothing written
    }
    f.close();
    QString error;
    const QJsonObject info = readModelInfo(dir.path(), &error);
    EXPECT_EQ(error, c.error);
    // A refused file gives an empty object, whose missing shortName reads as an empty string.
    EXPECT_EQ(info.value("shortName").toString(), c.error.isEmpty() ? "en-de-tiny" : "");
  }
}

TEST(ModelFiles, ModelMetaRoundTrip) {
  QTemporaryDir dir;
  ModelMeta meta;
  meta.modelUrl = "http://h/m.tar.gz";
  meta.repositoryUrl = "http://h/models.json";
  // Whole seconds in UTC, so the comparison below does not hinge on whether the stored text keeps
  // milliseconds.
  meta.installedOn = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
  ASSERT_TRUE(writeModelMeta(meta, dir.path()));
  Model back;
  back.path = "/kept";
  ASSERT_TRUE(readModelMeta(back, dir.path()));
  EXPECT_EQ(back.modelUrl, meta.modelUrl);
  EXPECT_EQ(back.repositoryUrl, meta.repositoryUrl);
  EXPECT_EQ(back.installedOn, meta.installedOn);
  EXPECT_EQ(back.path, "/kept");

  // Pins the exact bytes of the file: all three keys are written even when empty, and a null date
  // becomes an empty string.
  ASSERT_TRUE(writeModelMeta(ModelMeta{}, dir.path()));
  QFile f(dir.path() + "/modelMeta.json");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "{\n    \"installedOn\": \"\",\n    \"modelUrl\": \"\",\n    \"repositoryUrl\": \"\"\n}\n");
  // back still holds the date from the first read, so this shows that an empty date resets the
  // field instead of leaving the old value.
  ASSERT_TRUE(readModelMeta(back, dir.path()));
  EXPECT_TRUE(back.installedOn.isNull());

  Model untouched;
  untouched.modelUrl = "keep";
  // A failed read returns false and must leave the model's fields as they were.
  EXPECT_FALSE(readModelMeta(untouched, dir.path() + "/missing"));
  EXPECT_EQ(untouched.modelUrl, "keep");
}

// The third field of the stream is a string, not a bool, and reading must accept what may be
// stored there: "false", "0" and the empty string mean false, other text means true, and case is
// ignored for "TRUE".
TEST(RepositoryStream, BuiltinTravelsAsText) {
  struct Case { const char* builtin; bool expected; } cases[] = {
      {"true", true}, {"TRUE", true}, {"false", false}, {"0", false}, {"", false}, {"yes", true}};
  for (const Case& c : cases) {
    QByteArray bytes;
    {
      QDataStream out(&bytes, QIODevice::WriteOnly);
      out << QString("n") << QString("u") << QString(c.builtin);
    }
    QDataStream in(bytes);
    Quillmere::Repository r;
    in >> r;
    EXPECT_EQ(r.builtin, c.expected) << c.builtin;
    EXPECT_EQ(r.name, "n");
  }
  // The other direction: reading three plain strings back proves that the writer emits name, url
  // and flag in that order, with the flag as text.
  QByteArray bytes;
  {
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << Quillmere::Repository{"n", "u", true};
  }
  QString name, url, flag;
  QDataStream in(bytes);
  in >> name >> url >> flag;
  EXPECT_EQ(flag, "true");
}

}  // namespace
