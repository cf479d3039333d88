#include "common/file_stream.h"
#include "common/logging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace valtren {
namespace io {
namespace {

namespace fs = std::filesystem;

// Sets or clears TMPDIR for one test and puts the old value back.
class TmpdirOverride {
public:
  explicit TmpdirOverride(const std::optional<std::string>& value) {
    if(const char* old = std::getenv("TMPDIR"))
      old_ = old;
    if(value)
      setenv("TMPDIR", value->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  ~TmpdirOverride() {
    if(old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

private:
  std::optional<std::string> old_;
};

class TemporaryFileTest : public testing::Test {
protected:
  void SetUp() override {
    setThrowOnAbort();
    // Outside /tmp, since a base there would be replaced.
    fs::path root = fs::is_directory("/var/tmp") ? fs::path("/var/tmp") : fs::current_path();
    std::string pattern = (root / "temporary_file_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    ASSERT_NE(pattern.rfind("/tmp", 0), 0u) << pattern;
    dir_ = pattern;
    fs::create_directory(dir_ / "user");
    fs::create_directory(dir_ / "base");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string sub(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(TemporaryFileTest, DirectoryChoice) {
  std::string user = sub("user"), base = sub("base");
  struct Case {
    std::optional<std::string> tmpdir;
    std::string base;
    std::string expectedDir;
  } cases[] = {
      // A base under /tmp is replaced as a whole by the user's directory.
      {user, "/tmp/some/sub/dir", user},
      {user, "/tmpfiles", user},
      {user, "", user},
      // The user's directory wins whenever it exists.
      {user, base, user},
      {sub("gone"), base, base},
      {std::nullopt, base, base},
      {std::nullopt, "", "/tmp"},
      {std::nullopt, "/tmp/whatever", "/tmp"},
      {sub("gone"), "/tmp", "/tmp"},
  };
  for(const auto& c : cases) {
    TmpdirOverride env(c.tmpdir);
    TemporaryFile temp(c.base);
    fs::path made(temp.fileName());
    EXPECT_EQ(made.parent_path().string(), c.expectedDir) << c.base;
    EXPECT_EQ(made.filename().string().rfind("valtren.", 0), 0u) << made;
    EXPECT_TRUE(fs::exists(made)) << made;
  }
}

TEST_F(TemporaryFileTest, UniqueEmptyPrivateFileRemovedAtDestruction) {
  TmpdirOverride env(sub("user"));
  std::string firstName;
  {
    TemporaryFile first("/tmp");
    TemporaryFile second("/tmp");
    firstName = first.fileName();
    EXPECT_NE(firstName, second.fileName());

    struct stat st;
    ASSERT_EQ(stat(firstName.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // What is written shows to a reader of the name after a flush.
    first << "line one\n" << std::flush;
    InputFileStream reader(firstName);
    std::string line;
    ASSERT_TRUE(io::getline(reader, line));
    EXPECT_EQ(line, "line one");
  }
  EXPECT_FALSE(fs::exists(firstName));
  EXPECT_TRUE(fs::is_empty(dir_ / "user"));
}

TEST_F(TemporaryFileTest, UnusableDirectoryAborts) {
  // A directory in which nobody can create files, not even root.
  TmpdirOverride env(sub("gone"));
  testing::internal::CaptureStderr();
  try {
    TemporaryFile temp("/proc");
    ADD_FAILURE() << "no abort";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Error while making a temporary based on '/proc'");
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Aborted from valtren::io::TemporaryFile::MakeTemp in valtren-dev/src/common/file_stream:"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace io
}  // namespace valtren
