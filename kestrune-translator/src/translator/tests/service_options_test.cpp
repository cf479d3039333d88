/*
 * Checks how service options are read from a YAML file or from text: defaults are filled in,
 * relative paths are joined to the folder of the configuration file, and unusable input ends in an
 * exception. Each test works in its own temporary model folder, writes a configuration there,
 * reads it back and inspects the resulting Options.
 */
#include "service_options.h"

#include "common/logging.h"
#include "common/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace valtren {
namespace kestrune {
namespace {

namespace fs = std::filesystem;

class ServiceOptionsTest : public ::testing::Test {
protected:
  // Makes an abort throw ValtrenRuntimeException, which the refusal tests catch; otherwise it
  // would end the test process.
  static void SetUpTestSuite() { setThrowOnAbort(); }
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. TearDown removes the
    // parent folder, so nothing named after the id stays behind.
    dir_ = fs::temp_directory_path() / ("service_options_" + std::to_string(::getpid())) / "en-de";
    fs::create_directories(dir_);
    for(const char* f : {"model.bin", "vocab.spm", "lex.bin"})
      std::ofstream(dir_ / f) << "x";
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }

  // Each call overwrites the same config.yml, so a configuration has to be read before the next
  // one is written. The temporary stream is closed at the end of its statement, before the path is
  // returned.
  std::string writeConfig(const std::string& yaml) {
    fs::path p = dir_ / "config.yml";
    std::ofstream(p) << yaml;
    return p.string();
  }

  fs::path dir_;
};

// The names match files made in SetUp, and the final newline lets tests append further keys.
const char* kMinimal = "models: [model.bin]\nvocabs: [vocab.spm, vocab.spm]\n";

TEST_F(ServiceOptionsTest, FillsTheServiceDefaults) {
  auto o = readServiceOptionsFile(writeConfig(kMinimal));
  EXPECT_EQ(o->get<std::uint64_t>("max-length-break"), 128u);
  EXPECT_EQ(o->get<std::string>("skerrow-mode"), "paragraph");
  EXPECT_EQ(o->get<std::string>("skerrow-prefix-file"), "");
  EXPECT_EQ(o->get<std::string>("quality"), "");
  EXPECT_TRUE(o->has("beam-size")) << "the engine's translation options come with their defaults";

  auto set = readServiceOptionsFile(writeConfig(std::string(kMinimal) + "max-length-break: 64\nskerrow-mode: sentence\n"));
  EXPECT_EQ(set->get<std::uint64_t>("max-length-break"), 64u);
  EXPECT_EQ(set->get<std::string>("skerrow-mode"), "sentence");
}

TEST_F(ServiceOptionsTest, PathsAreTakenRelativeToTheConfigurationFile) {
  // One entry for each case: a list whose first item alone is a path, the word stdin, an absolute
  // path, and a relative path in a subfolder. SetUp creates neither the quality file nor the
  // prefix file, yet the read succeeds.
  std::string yaml = std::string(kMinimal)
                     + "shortlist: [lex.bin, false]\ninput: stdin\nquality: /abs/qe.bin\nskerrow-prefix-file: p/nb.txt\n";
  auto o = readServiceOptionsFile(writeConfig(yaml));
  std::string d = dir_.string();
  EXPECT_EQ(o->get<std::vector<std::string>>("models"), std::vector<std::string>{d + "/model.bin"});
  EXPECT_EQ(o->get<std::vector<std::string>>("vocabs"), (std::vector<std::string>{d + "/vocab.spm", d + "/vocab.spm"}));
  YAML::Node tree = o->copyYaml();
  ASSERT_EQ(tree["shortlist"].size(), 2u);
  EXPECT_EQ(tree["shortlist"][0].as<std::string>(), d + "/lex.bin");
  EXPECT_EQ(tree["shortlist"][1].as<std::string>(), "false") << "only the first entry is a path";
  EXPECT_EQ(tree["input"].as<std::string>(), "stdin");
  EXPECT_EQ(o->get<std::string>("quality"), "/abs/qe.bin");
  EXPECT_EQ(o->get<std::string>("skerrow-prefix-file"), d + "/p/nb.txt");
}

TEST_F(ServiceOptionsTest, WithoutAConfigurationPathRelativePathsStay) {
  // Relative paths are then resolved by whoever opens them, here from the model folder.
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  std::shared_ptr<Options> o;
  // The working directory belongs to the whole process. EXPECT_NO_THROW catches a failure so that
  // the restore below still runs, and the fatal ASSERT_TRUE comes only after it.
  EXPECT_NO_THROW(o = parseServiceOptions(kMinimal, ""));
  fs::current_path(old);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->get<std::vector<std::string>>("models"), std::vector<std::string>{"model.bin"});
}

TEST_F(ServiceOptionsTest, UnusableConfigurationsAreRefused) {
  EXPECT_THROW(readServiceOptionsFile((dir_ / "missing.yml").string()), ValtrenRuntimeException);
  EXPECT_THROW(readServiceOptionsFile(writeConfig("models: [absent.bin]\nvocabs: [vocab.spm, vocab.spm]\n")),
               ValtrenRuntimeException);
  // vocab.spm exists, so this refusal has another cause than the missing file above.
  EXPECT_THROW(readServiceOptionsFile(writeConfig("models: [vocab.spm]\nvocabs: [vocab.spm, vocab.spm]\n")),
               ValtrenRuntimeException);
  // The bracket is never closed. Any exception type will do here.
  EXPECT_ANY_THROW(readServiceOptionsFile(writeConfig("models: [model.bin\n")));
}

// Refused before its paths are rewritten, whose walk would follow the alias for ever.
TEST_F(ServiceOptionsTest, AConfigurationThatNestsWithoutEndIsRefusedNamingTheFile) {
  const std::string says = ": an alias stands inside its own anchor, so the YAML nests without end";
  // Returns the message of the exception, or a marker that matches no expected message when
  // nothing is thrown.
  auto refusal = [](const std::function<void()>& read) {
    try {
      read();
    } catch(const ValtrenRuntimeException& e) {
      return std::string(e.what());
    }
    return std::string("(no abort)");
  };
  // The cycle sits in turn in a plain list, in a key that holds a path, and in a map.
  for(const char* line : {"x: &a [*a]\n", "shortlist: &a [*a, 50]\n", "nested: &a {log: x.log, again: *a}\n"}) {
    const std::string file = writeConfig(std::string(kMinimal) + line);
    EXPECT_EQ(refusal([&] { readServiceOptionsFile(file); }), file + says) << line;
  }
  EXPECT_EQ(refusal([] { parseServiceOptions(std::string(kMinimal) + "x: &a [*a]\n", ""); }),
            "the configuration text" + says);

  // Anchors that are only shared are read, and each path through them is resolved.
  auto o = readServiceOptionsFile(writeConfig("models: &m [model.bin]\nvocabs: [&v vocab.spm, *v]\nkept: *m\n"));
  const std::string d = dir_.string();
  EXPECT_EQ(o->get<std::vector<std::string>>("models"), std::vector<std::string>{d + "/model.bin"});
  EXPECT_EQ(o->get<std::vector<std::string>>("vocabs"), (std::vector<std::string>{d + "/vocab.spm", d + "/vocab.spm"}));
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
