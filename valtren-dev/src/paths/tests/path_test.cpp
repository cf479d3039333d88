/*
 * Runs Path through tables of inputs and expected texts, then tries its file queries on a real
 * temporary directory, and ends with the exceptions, the UTF-16 conversions and relativePath. The
 * tables expect a platform without drive letters, where "C:" is a plain name. Results that depend
 * on the process are controlled or computed: HOME is replaced for the length of a test, and the
 * current directory is read and built into the expected text.
 */
#include "paths/path.h"
#include "paths/relative_path.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using Pathie::Path;

struct TextCase {
  const char* input;
  const char* expected;
};

TEST(Path, NormalisesWhenBuilt) {
  // Backslashes are doubled by C++ escaping, so "\\\\\\srv" is three of them, and a leading run
  // that long shrinks to a pair. With nothing after the pair, as in "//", one slash is left.
  const TextCase cases[] = {
      {"C:\\a\\b\\", "C:/a/b"}, {"a//b///c/", "a/b/c"}, {"\\\\srv\\share\\", "//srv/share"},
      {"\\\\\\srv", "//srv"},   {"//srv/share", "//srv/share"},
      // A colon is part of an ordinary name here: no drive letters.
      {"C:", "C:"},             {"C:x", "C:x"},         {"C:/", "C:"},          {"a:b/", "a:b"},
      {"a:b", "a:b"},           {"/", "/"},             {"//", "/"},
      {"", ""},                 {".", "."},             {"a/", "a"},
      {"ab/", "ab"},            {"/a/", "/a"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(Path(c.input).str(), c.expected) << c.input;
  EXPECT_EQ(Path().str(), ".");
}

TEST(Path, Classifies) {
  struct Case {
    const char* text;
    bool absolute;
    bool root;
    size_t components;
    // The expected result of root(), which is "/" even for a relative path; the flag `root` above
    // is for isRoot().
    const char* root_;
  } cases[] = {
      {"/", true, true, 1, "/"},          {"C:/", false, false, 1, "/"},      {"/a/b", true, false, 3, "/"},
      {"a/b", false, false, 2, "/"},      {"C:/x/y", false, false, 3, "/"},   {"", false, false, 1, "/"},
      {"\\\\srv\\share", true, false, 4, "/"},
  };
  // "C:/" has already become "C:" when it is queried, hence one component and no root. The network
  // path counts 4 because "//srv/share" has three separators.
  for(const auto& c : cases) {
    Path p(c.text);
    EXPECT_EQ(p.isAbsolute(), c.absolute) << c.text;
    EXPECT_EQ(p.isRelative(), !c.absolute) << c.text;
    EXPECT_EQ(p.isRoot(), c.root) << c.text;
    EXPECT_EQ(p.componentCount(), c.components) << c.text;
    EXPECT_EQ(p.root().str(), c.root_) << c.text;
  }
}

TEST(Path, SplitsIntoParts) {
  struct Case {
    const char* text;
    const char* basename;
    const char* parent;
    const char* extension;
  } cases[] = {
      {"/a/b", "b", "/a", ""},
      {"/a", "a", "/", ""},
      {"a", "a", ".", ""},
      {"/", "/", "/", ""},
      {"C:/", "C:", ".", ""},
      {"C:/a", "a", "C:", ""},
      {".", ".", ".", ""},
      {"..", "..", ".", ""},
      {"a/b.tar.gz", "b.tar.gz", "a", ".gz"},
      {"a/.profile", ".profile", "a", ""},
      {"a.", "a.", ".", ""},
      {"a.b/c", "c", "a.b", ""},
      {"model.npz", "model.npz", ".", ".npz"},
  };
  // The rows cover dots that start no extension: a leading one, a trailing one and one in a
  // directory name. Of "b.tar.gz" only ".gz" counts.
  for(const auto& c : cases) {
    Path p(c.text);
    EXPECT_EQ(p.basename().str(), c.basename) << c.text;
    EXPECT_EQ(p.parent().str(), c.parent) << c.text;
    EXPECT_EQ(p.parentText(), c.parent) << c.text;
    EXPECT_EQ(p.extension(), c.extension) << c.text;
  }
}

TEST(Path, JoinsWithSeparator) {
  EXPECT_EQ((Path("a") / "b").str(), "a/b");
  EXPECT_EQ((Path("a/") / Path("/b")).str(), "a/b");  // appended, never substituted
  // The root already ends in a slash; a second one would make "//x", a network path.
  EXPECT_EQ((Path("/") / std::string("x")).str(), "/x");
  // The join gives "a/", and normalising drops the slash.
  EXPECT_EQ((Path("a") / "").str(), "a");
  EXPECT_EQ((Path("") / "b").str(), "b");  // an empty base does not make the name absolute
  EXPECT_EQ(Path("x").absoluteAgainst("/base").str(), "/base/x");
  EXPECT_EQ(Path("/x").absoluteAgainst("/base").str(), "/x");
}

TEST(Path, ResolvesDots) {
  // A ".." beyond the root disappears, while one beyond the start of a relative path has to stay.
  // "C:/.." gives "." because ".." cancels "C:" like any other name.
  const TextCase cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/a/b/../../..", "/"}, {"/a/..", "/"},     {"a/..", "."},
      {"./a", "./a"},          {"a/..b", "a/..b"},     {"a/./b", "a/b"},   {"a/.", "a"},
      {"/.", "/"},             {"/../a", "/a"},        {"C:/../x", "x"},    {"C:/..", "."},
      {"C:/a/..", "C:"},       {"/.hidden", "/.hidden"}, {"a/../b", "b"},  {"../a", "../a"},
      {"a/../../b", "../b"},   {"../../b", "../../b"}, {"./../b", "../b"}, {"a/.././b", "b"},
      {".", "."},              {"..", ".."},
  };
  for(const auto& c : cases)
    EXPECT_EQ(Path(c.input).resolveDots().str(), c.expected) << c.input;
}

// Texts rebuilt from a path (resolving dots, parents) go through normalising again: it must give
// them back unchanged, and resolving twice must give what resolving once gives.
TEST(Path, NormalisingAndResolvingAreIdempotent) {
  // These inputs mix the cases where rebuilding could change the meaning: network pairs, runs of
  // separators, and ".." beyond the start. The last one is three separators in mixed form and ends
  // as "/".
  const char* const inputs[] = {"\\\\srv\\share\\..", "//srv/./share", "///x//", "a:b/", "C:\\..\\..",
                                "./../a/./..", "/../..", "", ".//", "~/a/..", "a/b/../../../c/.", "\\/\\"};
  for(const char* input : inputs) {
    Path once(input);
    EXPECT_EQ(Path(once.str()).str(), once.str()) << input;
    Path resolved = once.resolveDots();
    EXPECT_EQ(Path(resolved.str()).str(), resolved.str()) << input;
    EXPECT_EQ(resolved.resolveDots().str(), resolved.str()) << input;
    EXPECT_EQ(Path(once.parent().str()).str(), once.parent().str()) << input;
  }
  EXPECT_EQ(Path("a:b/"), Path("a:b"));
}

TEST(Path, ExpressesRelativeToBase) {
  struct Case {
    const char* path;
    const char* base;
    const char* expected;
  } cases[] = {
      {"/a/b", "/a/b", "."},         {"/a/b/c", "/a/b", "c"},     {"/a/bc", "/a/b", "../bc"},
      {"/a/b", "/a/b/c", ".."},      {"/a/x/y", "/a/b/c", "../../x/y"}, {"/a/b", "/", "a/b"},
      {"/C:/x/y", "/C:", "x/y"},     {"/a/./b/../c", "/a/c/", "."}, {"/a/B", "/a/b", "../B"},
  };
  // "/a/bc" shares letters with "/a/b" but no second component, so the way leads up first.
  // "/a/./b/../c" equals "/a/c/" once both are resolved, which gives ".".
  for(const auto& c : cases)
    EXPECT_EQ(Path(c.path).relative(c.base).str(), c.expected) << c.path << " against " << c.base;

  struct Bad {
    const char* path;
    const char* base;
    const char* message;
  } bad[] = {
      {"a", "/b", "Referenced path must be absolute."},
      {"/a", "b", "Argument path must be absolute."},
      {"a", "b", "Referenced path must be absolute."},
  };
  // The row with two relative paths fixes the order of the checks: the path is tested before the
  // base.
  for(const auto& b : bad) {
    try {
      Path(b.path).relative(b.base);
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << b.path << " against " << b.base;
    } catch(const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

// Sets HOME for the test's duration.
class HomeOverride {
public:
  explicit HomeOverride(const char* value) {
    // The old value is copied before setenv runs, because the pointer from getenv may not outlive
    // that call.
    if(const char* old = std::getenv("HOME"))
      saved_ = old, had_ = true;
    setenv("HOME", value, 1);
  }
  // The environment belongs to the whole process, so without this the tests that follow would see
  // the changed HOME.
  ~HomeOverride() {
    if(had_)
      setenv("HOME", saved_.c_str(), 1);
    else
      unsetenv("HOME");
  }

private:
  std::string saved_;
  // Tells a HOME that was unset from one that was empty, as the two are restored differently.
  bool had_ = false;
};

TEST(Path, MakesAbsolute) {
  // The trailing slash shows that the value is normalised on its way in.
  HomeOverride home("/home/reader/");
  const std::string cwd = Path::currentDirectory().str();
  ASSERT_TRUE(Path(cwd).isAbsolute());
  char buffer[4096];
  ASSERT_NE(getcwd(buffer, sizeof(buffer)), nullptr);
  EXPECT_EQ(cwd, Path(std::string(buffer)).str());

  EXPECT_EQ(Path::homeDirectory().str(), "/home/reader");
  const TextCase cases[] = {
      {"~", "/home/reader"},
      {"~/x/../y", "/home/reader/y"},
      {"~name/x", "~name/x"},
      {"/a/./b/..", "/a"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(Path(c.input).absolute().str(), c.expected) << c.input;
  // "sub" does not have to exist, since the dots are resolved in the text alone.
  EXPECT_EQ(Path("sub/../file").absolute().str(), (Path(cwd) / "file").str());
  EXPECT_EQ(Path("").absolute().str(), cwd);
}

TEST(Path, HomeFallsBackToUserDatabase) {
  // An empty HOME is treated as missing, which forces the lookup in the user database.
  HomeOverride home("");
  // Either outcome is accepted, because it depends on the account that runs the test.
  try {
    Path fallback = Path::homeDirectory();
    EXPECT_TRUE(fallback.isAbsolute()) << fallback.str();
  } catch(const std::runtime_error& e) {  // a user without a database entry
    EXPECT_STREQ(e.what(), "Home directory not defined.");
  }
}

class FileSystemTest : public testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/pathie_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The stream is a temporary that closes at the end of this statement, so the full 1234 bytes
    // are in the file before a test asks for its size.
    std::ofstream(dir_ + "/file.bin", std::ios::binary) << std::string(1234, 'x');
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file has to go first. A test that creates more
    // files must delete them too.
    std::remove((dir_ + "/file.bin").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(FileSystemTest, QueriesExistenceKindAndSize) {
  struct Case {
    std::string path;
    bool exists;
    bool directory;
  } cases[] = {
      {dir_, true, true},
      {dir_ + "/file.bin", true, false},
      {dir_ + "/missing", false, false},
      {dir_ + "/file.bin/below", false, false},  // a file used as a directory is just missing
      {"", false, false},
  };
  // The empty path is looked up as it is and reported missing; it does not stand for the current
  // directory.
  for(const auto& c : cases) {
    EXPECT_EQ(Path(c.path).exists(), c.exists) << c.path;
    EXPECT_EQ(Path(c.path).isDirectory(), c.directory) << c.path;
  }
  EXPECT_EQ(Path(dir_ + "/file.bin").fileSize(), 1234u);
}

TEST_F(FileSystemTest, ReportsFailuresAsErrnoErrors) {
  try {
    Path(dir_ + "/missing").fileSize();
    FAIL() << "no exception";
  } catch(const Pathie::ErrnoError& e) {
    EXPECT_EQ(e.errnoValue(), ENOENT);
    // The number is written out as 2, so this line holds where ENOENT has that value.
    EXPECT_EQ(std::string(e.what()), std::string("Errno 2: ") + std::strerror(ENOENT));
  }
  // Failures other than a missing path are errors, not "absent".
  const Path tooLong(dir_ + "/" + std::string(300, 'n'));
  // A name of 300 bytes is over the usual limit of 255 for one component, so the system refuses it
  // with an error other than "missing".
  EXPECT_THROW(tooLong.exists(), Pathie::ErrnoError);
  EXPECT_THROW(tooLong.isDirectory(), Pathie::ErrnoError);
  // The same empty path that exists() answers with false makes fileSize() throw.
  EXPECT_THROW(Path("").fileSize(), Pathie::ErrnoError);
}

TEST(PathieErrors, CarryTheirMessages) {
  EXPECT_STREQ(Pathie::PathieError().what(), "Unknown pathie exception.");
  Pathie::WindowsError windows(87);
  EXPECT_EQ(windows.errorCode(), 87u);
  // rfind with position 0 tests for a prefix, so text after the colon would not matter.
  EXPECT_EQ(std::string(windows.what()).rfind("Windows Error Code 87: ", 0), 0u);
  // Binding to a const reference keeps the temporary alive, and what() is reached through the base
  // class as a catching caller would do.
  const Pathie::PathieError& base = Pathie::ErrnoError(EACCES);
  EXPECT_EQ(std::string(base.what()), std::string("Errno 13: ") + std::strerror(EACCES));
}

TEST(PathieConversion, RoundTripsUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"a/b", u"a/b"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
  };
  // Each row is converted both ways. The four bytes of U+1F600 become the two units D83D and DE00,
  // and must come back as four bytes.
  for(const auto& c : cases) {
    EXPECT_EQ(Pathie::utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Pathie::utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
  // Malformed input is replaced, not rejected.
  EXPECT_EQ(Pathie::utf8ToUtf16("a\xC3"), u"a\uFFFD");
  // C0 AF is an overlong form of "/". Each byte becomes its own U+FFFD, and no separator may
  // appear.
  EXPECT_EQ(Pathie::utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  // A literal cannot name a lone surrogate, so the string is built from the number. The "x" after
  // it must survive.
  EXPECT_EQ(Pathie::utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(RelativePath, TakesBothAgainstTheCurrentDirectory) {
  EXPECT_EQ(valtren::relativePath("/models/en-de/vocab.spm", "/models/en-de"), "vocab.spm");
  EXPECT_EQ(valtren::relativePath("/data/vocab.spm", "/models/en-de/"), "../../data/vocab.spm");
  const std::string cwd = Path::currentDirectory().str();
  EXPECT_EQ(valtren::relativePath("sub/vocab.spm", cwd), "sub/vocab.spm");
  // "./sub/.." comes down to the current directory, so no "sub" is needed on disk.
  EXPECT_EQ(valtren::relativePath(cwd + "/vocab.spm", "./sub/.."), "vocab.spm");
}

}  // namespace
