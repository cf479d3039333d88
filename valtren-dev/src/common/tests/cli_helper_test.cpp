/*
 * Checks helpers that work on configuration text and nodes: expansion of ${NAME} references from
 * the environment, rewriting of path values relative to the configuration file's folder, and YAML
 * output with sorted keys. The expansion tests share a fixture that fills the process environment
 * before a test and clears it afterwards, and they read failures as plain text through
 * expandOrAbort. The path and emitter tests build their nodes in memory and compare the result
 * with literal text.
 */
#include "common/cli_helper.h"

#include "common/logging.h"
#include "common/yaml_sorted.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace valtren {
namespace {

// Folds both outcomes into one string, so a table row can expect either the expanded text or the
// error message. Throwing is switched on first because the catch depends on the failure arriving
// as an exception.
std::string expandOrAbort(const std::string& text) {
  setThrowOnAbort();
  try {
    return cli::interpolateEnvVars(text);
  } catch(const ValtrenRuntimeException& e) {
    return std::string("abort: ") + e.what();
  }
}

class EnvInterpolation : public testing::Test {
protected:
  void SetUp() override {
    setenv("QM_A", "alpha", 1);
    setenv("QM_B", "beta", 1);
    setenv("QM_EMPTY", "", 1);
    setenv("QM_SELF", "${QM_SELF}", 1);
    setenv("QM_REF", "${QM_A}", 1);
    setenv("QM_SECRET", "s3cret", 1);
    // With a variable of this name set, the bare word stdin must still come out as stdin and not
    // as "no", which shows that text outside ${...} is not looked up.
    setenv("stdin", "no", 1);
    unsetenv("QM_UNSET");
  }
  void TearDown() override {
    for(const char* name : {"QM_A", "QM_B", "QM_EMPTY", "QM_SELF", "QM_REF", "QM_SECRET", "stdin"})
      unsetenv(name);
  }
};

TEST_F(EnvInterpolation, ExpandsInOnePass) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"stdin", "stdin"},
      {"stdout", "stdout"},
      {"stdin${QM_A}", "stdinalpha"},
      {"/data/${QM_A}/model.npz", "/data/alpha/model.npz"},
      {"${QM_A}${QM_B}", "alphabeta"},
      {"${QM_A}-${QM_A}", "alpha-alpha"},
      {"x${QM_EMPTY}y", "xy"},
      {"$QM_A {QM_A} $", "$QM_A {QM_A} $"},
      {"no references", "no references"},
      // substituted values are taken literally: no endless loop, no second round
      {"${QM_SELF}/x", "${QM_SELF}/x"},
      {"${QM_REF}", "${QM_A}"},
      {"a${", "abort: interpolate-env-vars option: ${ without matching } in 'a${'"},
      {"}${QM_A", "abort: interpolate-env-vars option: ${ without matching } in '}${QM_A'"},
      {"${QM_UNSET}/x", "abort: interpolate-env-vars option: environment variable 'QM_UNSET' not defined in '${QM_UNSET}/x'"},
      {"${}", "abort: interpolate-env-vars option: environment variable '' not defined in '${}'"},
      // an error quotes the text as given, never a substituted value
      {"${QM_SECRET}/${QM_UNSET}",
       "abort: interpolate-env-vars option: environment variable 'QM_UNSET' not defined in '${QM_SECRET}/${QM_UNSET}'"},
      {"${QM_SECRET}/${", "abort: interpolate-env-vars option: ${ without matching } in '${QM_SECRET}/${'"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(expandOrAbort(c.text), c.expected) << c.text;
}

TEST_F(EnvInterpolation, ClusterStoragePaths) {
  setenv("VALTREN_CLUSTER_NAME", "c1", 1);
  setenv("VALTREN_VIRTUAL_CLUSTER", "vc1", 1);
  setenv("QM_STORED", "/gfs/c1/vc1/z", 1);
  // The two cluster names alone do not start the rewriting; without the job variable the path
  // comes back unchanged.
  unsetenv("VALTREN_CLUSTER_JOB_ID");
  EXPECT_EQ(expandOrAbort("/gfs/c1/vc1/data/x"), "/gfs/c1/vc1/data/x");

  // An empty value is enough, as presence is what counts. With c1 and vc1 set, a leading
  // /gfs/c1/vc1 or /hdfs/c1/vc1 becomes /hdfs/vc1; another cluster name, or the same prefix
  // further inside the text, is left alone.
  setenv("VALTREN_CLUSTER_JOB_ID", "", 1);
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"/gfs/c1/vc1/data/x", "/hdfs/vc1/data/x"},
      {"/hdfs/c1/vc1/data/${QM_A}", "/hdfs/vc1/data/alpha"},
      {"/gfs/c2/vc1/data", "/gfs/c2/vc1/data"},
      {"/x/gfs/c1/vc1/y", "/x/gfs/c1/vc1/y"},
      {"${QM_STORED}", "/gfs/c1/vc1/z"},  // rewriting comes before expansion
      {"stdin", "stdin"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(expandOrAbort(c.text), c.expected) << c.text;
  // TearDown does not know these names. Left set, they would carry over into later tests of the
  // same process.
  for(const char* name : {"VALTREN_CLUSTER_JOB_ID", "VALTREN_CLUSTER_NAME", "VALTREN_VIRTUAL_CLUSTER", "QM_STORED"})
    unsetenv(name);
}

TEST(PathRewriting, RelativeToConfigurationFolder) {
  // Values that must survive sit beside real paths: stream names, numbers, empty and null values,
  // and the word temporary. The map under nested is entered, while the one under pretrained-model
  // stays as it is, though both hold a key named model.
  YAML::Node config = YAML::Load(R"(
vocabs: [vocab.spm, ../v/other.spm]
models: [/abs/model.bin, 'C:\m\model.bin']
model: ./m//model.npz
input: [stdin]
output: stdout
shortlist: [lex.bin, 50, 50, 0]
sqlite: temporary
log: ''
valid-log: ~
skerrow-prefix-file: prefixes.txt
beam-size: 4
precision: [float32, model.bin]
nested: {model: sub/model.npz, deeper: [{vocabs: [a.spm]}]}
pretrained-model: {model: x}
)");
  cli::makePathsAbsolute(config, "/data/m/config.yml", cli::pathOptionNames);
  const std::string expected = YAML::Dump(YAML::Load(R"(
vocabs: [/data/m/vocab.spm, /data/v/other.spm]
models: [/abs/model.bin, 'C:/m/model.bin']
model: /data/m/m/model.npz
input: [stdin]
output: stdout
shortlist: [/data/m/lex.bin, 50, 50, 0]
sqlite: temporary
log: ''
valid-log: ~
skerrow-prefix-file: prefixes.txt
beam-size: 4
precision: [float32, model.bin]
nested: {model: /data/m/sub/model.npz, deeper: [{vocabs: [/data/m/a.spm]}]}
pretrained-model: {model: x}
)"));
  EXPECT_EQ(YAML::Dump(config), expected);

  std::set<std::string> keys = cli::pathOptionNames;
  keys.insert("skerrow-prefix-file");
  YAML::Node other = YAML::Load("{sqlite: db.sqlite, skerrow-prefix-file: prefixes.txt, model: model.npz}");
  // A relative configuration path is itself resolved against the current directory, so db.sqlite
  // ends up in models below it. The enlarged key set now also covers the prefix file that the
  // default set left untouched above.
  cli::makePathsAbsolute(other, "models/config.yml", keys);
  const std::string here = Pathie::Path::currentDirectory().str();
  EXPECT_EQ(other["sqlite"].as<std::string>(), here + "/models/db.sqlite");
  EXPECT_EQ(other["skerrow-prefix-file"].as<std::string>(), here + "/models/prefixes.txt");
  EXPECT_EQ(other["model"].as<std::string>(), here + "/models/model.npz");
}

TEST(PathRewriting, WalkAppliesAnyTransform) {
  YAML::Node config = YAML::Load("{input: [a, '', b], items: [{log: c}, plain], output: {x: y}}");
  std::vector<std::string> seen;
  // The callback gets neither the empty string nor "plain", which has no listed key, nor the map
  // under output. The skipped empty item keeps its place in the list, so "<b>" is found at index
  // 2.
  cli::processPaths(config, [&](const std::string& p) { seen.push_back(p); return "<" + p + ">"; }, {"input", "log", "output"});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(config["input"][2].as<std::string>(), "<b>");
  EXPECT_EQ(config["items"][0]["log"].as<std::string>(), "<c>");
  EXPECT_THROW(cli::processPaths(YAML::Load("{sqlite: [x]}"), [](const std::string& p) { return p; }, {"sqlite"}),
               YAML::TypedBadConversion<std::string>);
}

TEST(SortedEmitter, KeysInByteOrderAtEveryLevel) {
  YAML::Node config;
  config["type"] = "transformer";
  config["dim-emb"] = 512;
  config["beam-size"] = 4;
  config["a"] = YAML::Load("[3, 1, {z: 1, Z: 2}]");
  config["Z"] = YAML::Load("{b: ~, ab: x}");
  YAML::Emitter out;
  // Byte order puts upper case before lower case, so Z (0x5A) precedes a (0x61). Only map keys are
  // sorted: the sequence 3, 1 keeps its order, while the map inside it is sorted too.
  cli::emitYamlSorted(config, out);
  EXPECT_STREQ(out.c_str(),
               "Z:\n"
               "  ab: x\n"
               "  b: ~\n"
               "a:\n"
               "  - 3\n"
               "  - 1\n"
               "  - Z: 2\n"
               "    z: 1\n"
               "beam-size: 4\n"
               "dim-emb: 512\n"
               "type: transformer");
}

}  // namespace
}  // namespace valtren
