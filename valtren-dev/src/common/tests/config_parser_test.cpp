/*
 * Pins down the option set that the parser declares for each mode: which keys exist, their
 * defaults, groups, order and help data. Constructing a parser with a mode is enough to fill its
 * configuration, so most tests build one and inspect the node and the wrapper's entries without
 * parsing anything. The implicit value test then runs command lines through the wrapper, and the
 * last test adds a caller's own options on top. Adding or removing an option means updating the
 * counts here together with the golden file.
 */
#include "common/config_parser.h"

#include "common/logging.h"
#include "common/tests/test_support.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace test;
using Texts = std::vector<std::string>;

// Keeps the node's iteration order, which the order test below compares with the entries' numbers.
Texts keysOf(const YAML::Node& node) {
  Texts keys;
  for(const auto& item : node)
    keys.push_back(item.first.as<std::string>());
  return keys;
}

// A group seen for the first time starts at zero, as operator[] value-initialises the new count.
std::map<std::string, int> optionsPerGroup(const ConfigParser& parser) {
  std::map<std::string, int> groups;
  for(const auto& [key, entry] : parser.cli().options())
    ++groups[entry.opt->get_group()];
  return groups;
}

// Aborts must throw, or the test of an unknown mode would have no exception to catch.
struct ConfigParserTest : ::testing::Test {
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// The golden file lists every key of the translation option set with its default, in declaration
// order, as the option tables define them.
TEST_F(ConfigParserTest, TranslationDefaultsMatchTheCatalogue) {
  ConfigParser parser(ParserMode::translation);
  // The emitter ends without a line break while the stored file has one, hence the appended
  // newline. The group counts below add up to the size of the node: 15 + 50 + 41 = 106.
  EXPECT_EQ(emit(parser.getConfig()) + "\n", readFile(QUILLMERE_TEST_DATA_DIR "/translation_defaults.yml"));
  EXPECT_EQ(parser.getConfig().size(), 106u);
  EXPECT_EQ(optionsPerGroup(parser),
            (std::map<std::string, int>{{"General options", 15}, {"Model options", 50}, {"Translator options", 41}}));
}

// Every declared option has its entry, numbered in the order its key entered the configuration.
TEST_F(ConfigParserTest, EntriesFollowDeclarationOrder) {
  for(ParserMode mode : {ParserMode::training, ParserMode::translation, ParserMode::scoring, ParserMode::embedding}) {
    ConfigParser parser(mode);
    const Texts keys = keysOf(parser.getConfig());
    // A fatal check, because the loop pairs positions with entries and means nothing when the two
    // sizes differ.
    ASSERT_EQ(keys.size(), parser.cli().options().size());
    for(size_t i = 0; i < keys.size(); ++i)
      EXPECT_EQ(parser.cli().options().at(keys[i]).order, i) << keys[i];
    // Declaring the options moves through several groups; the constructor has to end in the
    // default one, so that options added later do not land in the last group used.
    EXPECT_EQ(parser.cli().currentGroup(), "General options");
  }
}

TEST_F(ConfigParserTest, ModeShapesTheOptionSet) {
  struct Expected {
    ParserMode mode;
    size_t options;
    const char* workspace;
    const char* miniBatch;
    const char* maxiBatch;
    const char* maxiBatchSort;
    const char* maxLength;
    const char* miniBatchHelp;
    Texts present;
    Texts absent;
  };
  // The modes differ in defaults as well as in keys. Translation has its own small batch settings,
  // with mini-batch 1 and no sorting, while scoring and embedding share the training values for
  // these but allow a length of 1000 instead of 50. Embedding also has the same mini-batch help
  // text as training.
  const Expected modes[] = {
      {ParserMode::training, 187, "2048", "64", "100", "trg", "50", "Size of mini-batch used during update",
       {"sigterm", "model", "pretrained-model", "dropout-rnn", "mini-batch-fit", "quantize-bits", "ulr", "task",
        "valid-sets"},
       {"models", "model-mmap", "int8", "gemm-precision", "input"}},
      {ParserMode::translation, 106, "512", "1", "1", "none", "1000",
       "Size of mini-batch used during batched translation",
       {"models", "model-mmap", "gemm-precision", "int8shiftAlphaAll", "shortlist"},
       {"sigterm", "model", "pretrained-model", "dropout-rnn", "mini-batch-fit", "train-sets", "valid-sets"}},
      {ParserMode::scoring, 97, "2048", "64", "100", "trg", "1000", "Size of mini-batch used during batched scoring",
       {"model", "summary", "n-best-feature", "gemm-precision"},
       {"models", "model-mmap", "pretrained-model", "mini-batch-fit", "beam-size"}},
      {ParserMode::embedding, 93, "2048", "64", "100", "trg", "1000", "Size of mini-batch used during update",
       {"model", "compute-similarity", "binary", "gemm-precision"},
       {"models", "model-mmap", "summary", "mini-batch-fit"}},
  };
  for(const auto& e : modes) {
    SCOPED_TRACE(static_cast<int>(e.mode));
    ConfigParser parser(e.mode);
    // The reference is const on purpose of the lookups below: asking a const node for a missing
    // key yields an undefined node and adds nothing to the map.
    const YAML::Node& config = parser.getConfig();
    EXPECT_EQ(config.size(), e.options);
    EXPECT_EQ(config["workspace"].as<std::string>(), e.workspace);
    EXPECT_EQ(config["mini-batch"].as<std::string>(), e.miniBatch);
    EXPECT_EQ(config["maxi-batch"].as<std::string>(), e.maxiBatch);
    EXPECT_EQ(config["maxi-batch-sort"].as<std::string>(), e.maxiBatchSort);
    EXPECT_EQ(config["max-length"].as<std::string>(), e.maxLength);
    EXPECT_EQ(parser.cli().options().at("mini-batch").opt->get_description(), e.miniBatchHelp);
    for(const auto& key : e.present)
      EXPECT_TRUE(config[key].IsDefined()) << key;
    for(const auto& key : e.absent)
      EXPECT_FALSE(config[key].IsDefined()) << key;
    // -m belongs to whichever model option the mode declares.
    const CLI::Option* m = parser.cli().app().get_option_no_throw("-m");
    // Must be fatal, as the pointer is dereferenced on the next line.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_name(), e.mode == ParserMode::translation ? "--models" : "--model");
  }
}

TEST_F(ConfigParserTest, TrainingGroupsAndDefaults) {
  ConfigParser parser(ParserMode::training);
  const YAML::Node& config = parser.getConfig();
  // The four groups add up to the 187 options expected for training in the mode table: 16 + 59 +
  // 93 + 19.
  EXPECT_EQ(optionsPerGroup(parser),
            (std::map<std::string, int>{{"General options", 16},
                                        {"Model options", 59},
                                        {"Training options", 93},
                                        {"Validation set options", 19}}));
  const std::pair<const char*, const char*> defaults[] = {
      {"sigterm", "save-and-exit"},
      {"model", "model.npz"},
      {"lr-decay-start", "[10, 1]"},
      {"logical-epoch", "[1e, 0]"},
      {"precision", "[float32, float32, float32]"},
      {"lr-decay-inv-sqrt", "[0]"},
      {"valid-metrics", "[cross-entropy]"},
      {"disp-label-counts", "true"},
      {"multi-node-overlap", "true"},
      {"sync-sgd", "false"},
      {"learn-rate", "0.0001"},
      {"guided-alignment-weight", "0.1"},
      {"label-smoothing", "0"},
      {"exponential-smoothing", "0"},
      {"grad-dropping-warmup", "100"},
      {"ulr-query-vectors", "\"\""},
      {"ulr-softmax-temperature", "1"},
      {"tempdir", "/tmp"},
      {"after", "0e"},
  };
  for(const auto& [key, expected] : defaults) {
    // Flow style puts a list on one line, so scalars and lists can be compared with the same kind
    // of text. It also makes an empty string visible as a pair of quotes.
    YAML::Emitter out;
    out << YAML::Flow << config[key];
    EXPECT_EQ(std::string(out.c_str()), expected) << key;
  }
}

// What the help output shows for an option depends on its declaration: type, shown default and
// whether it takes a list.
TEST_F(ConfigParserTest, DeclarationsCarryHelpMetadata) {
  ConfigParser translation(ParserMode::translation);
  ConfigParser scoring(ParserMode::scoring);
  const auto& t = translation.cli().options();
  // The same option name can have another type in another mode: normalize takes a number when
  // translating, and a flag has an empty type name.
  EXPECT_EQ(t.at("normalize").opt->get_type_name(), "FLOAT");
  EXPECT_EQ(t.at("normalize").opt->get_default_str(), "0");
  EXPECT_EQ(scoring.cli().options().at("normalize").opt->get_type_name(), "");  // a flag when scoring
  // Both options are flags that start as false, but only one was declared with that default, and
  // so only that one displays it.
  EXPECT_EQ(t.at("output-sampling").opt->get_default_str(), "false");
  EXPECT_EQ(t.at("n-best").opt->get_default_str(), "");
  EXPECT_EQ(t.at("input-types").opt->get_default_str(), "");
  EXPECT_EQ(t.at("dim-vocabs").opt->get_default_str(), "0,0");
  EXPECT_EQ(t.at("bert-masking-fraction").opt->get_default_str(), "0.15");
  EXPECT_EQ(t.at("log-level").opt->get_description(),
            "Set verbosity level of logging: trace, debug, info, warn, err(or), critical, off");
  EXPECT_EQ(t.at("shortlist").opt->get_type_name(), "VECTOR");

  const std::string help = translation.cli().app().help();
  for(const char* line : {"  -b,--beam-size UINT=12", "  -i,--input VECTOR=stdin ...", "  --output-sampling=false",
                          "  -w,--workspace UINT=512", "Translator options:", "Model options:"})
    EXPECT_NE(help.find(line), std::string::npos) << line;
}

// Naming an option without a value gives it the implicit text of its declaration.
TEST_F(ConfigParserTest, ImplicitValuesOfTheCatalogue) {
  ConfigParser parser(ParserMode::translation);
  // None of these options is followed by a value, so each one falls back to its implicit text. The
  // count passed to parse includes the program name and has to match the array: one plus six
  // options gives 7, and 5 for the training line further down.
  const char* argv[] = {"prog", "--normalize", "--alignment", "--output-approx-knn", "--build-info", "--dump-config",
                        "--n-best"};
  parser.cli().parse(7, argv);
  const YAML::Node& config = parser.getConfig();
  EXPECT_EQ(config["normalize"].as<std::string>(), "1");
  EXPECT_EQ(config["alignment"].as<std::string>(), "1");
  EXPECT_EQ(config["output-approx-knn"].as<std::vector<int>>(), (std::vector<int>{100, 1024}));
  EXPECT_EQ(config["build-info"].as<std::string>(), "basic");
  EXPECT_EQ(config["dump-config"].as<std::string>(), "full");
  EXPECT_EQ(config["n-best"].as<std::string>(), "true");

  ConfigParser training(ParserMode::training);
  const char* trainArgv[] = {"prog", "--cost-scaling", "--train-embedder-rank", "--exponential-smoothing", "--sqlite"};
  training.cli().parse(5, trainArgv);
  // These items stay text, so a suffix as in "7.f" survives; reading the list as numbers is left
  // to whoever uses it.
  EXPECT_EQ(training.getConfig()["cost-scaling"].as<Texts>(), (Texts{"7.f", "2000", "2.f", "0.05f", "10", "1.f"}));
  EXPECT_EQ(training.getConfig()["train-embedder-rank"].as<Texts>(), (Texts{"0.3f", "0.0f"}));
  EXPECT_EQ(training.getConfig()["exponential-smoothing"].as<std::string>(), "0.0001");
  EXPECT_EQ(training.getConfig()["sqlite"].as<std::string>(), "temporary");
}

TEST_F(ConfigParserTest, UnknownModeAborts) {
  try {
    // The cast gets a number past the type system that the constructor does not accept. The error
    // is raised during construction, so no half-filled parser is left behind.
    ConfigParser parser(static_cast<ParserMode>(3));
    FAIL() << "mode 3 was accepted";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "wrong CLI mode");
  }
}

TEST_F(ConfigParserTest, GroupOptionsOfACaller) {
  ConfigParser parser(ParserMode::translation);
  // The group is named in the call and applies to this option alone; the current group is the same
  // before and after.
  parser.addGroupOption<uint64_t>("--max-length-break", "Service options", "Longest sentence", 128);
  parser.addGroupOption<std::string>("--prefix-file", "Service options", "Prefixes");
  parser.addGroupOption<std::string>("--mode", "Service options", "Mode", "paragraph");
  EXPECT_EQ(parser.cli().currentGroup(), "General options");

  const YAML::Node& config = parser.getConfig();
  // The 106 translation options plus the three added above. Numbering goes on from the existing
  // entries, so the last of them has order 108, counted from 0.
  EXPECT_EQ(config.size(), 109u);
  EXPECT_EQ(config["max-length-break"].as<std::string>(), "128");
  EXPECT_EQ(config["prefix-file"].as<std::string>(), "");
  EXPECT_EQ(config["mode"].as<std::string>(), "paragraph");
  EXPECT_EQ(parser.cli().options().at("prefix-file").opt->get_group(), "Service options");
  EXPECT_EQ(parser.cli().options().at("mode").order, 108u);

  // Starting from a group other than the default shows that the previous group is restored, and
  // not simply the default one.
  parser.cli().changeGroup("Model options");
  parser.addGroupOption<std::string>("--extra", "Service options", "Extra");
  EXPECT_EQ(parser.cli().currentGroup(), "Model options");
}

}  // namespace
}  // namespace valtren
