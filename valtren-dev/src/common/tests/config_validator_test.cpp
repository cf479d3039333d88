/*
 * Runs ConfigValidator over small option sets and compares the exact abort text of each check,
 * with an empty text standing for a pass. The fixture takes default options from ConfigParser,
 * points them at files in a scratch folder, and the tests change a few keys before calling one
 * validation method. Aborts have to be switched to exceptions before the first check, or there
 * would be nothing to catch. Errors of the YAML library are a separate kind: they pass through
 * abortMessage and are tested by their own types.
 */
#include "common/config_validator.h"

#include "common/config_parser.h"
#include "common/logging.h"
#include "paths/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace valtren {
namespace {

using Texts = std::vector<std::string>;
namespace fs = std::filesystem;

// The message of the abort that `check` ends with, or "" when it passes.
std::string abortMessage(const std::function<void()>& check) {
  // Only ValtrenRuntimeException is turned into text. A YAML exception, such as one for a missing
  // key, leaves this function and fails the test instead of looking like a pass.
  try {
    check();
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  return "";
}

// GoogleTest builds a new fixture object for each test, so a test may edit `translation` or
// `training` directly without affecting another test. Cases inside one test share the object and
// have to clone first.
struct ConfigValidatorTest : ::testing::Test {
  static void SetUpTestSuite() { setThrowOnAbort(); }

  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests of one process reuse the name, which works because TearDown removes the folder after
    // each.
    dir = fs::temp_directory_path() / ("validator-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // One byte per file is enough, because the passing cases depend on the files existing and not
    // on what they hold.
    for(const char* name : {"model.npz", "model.bin", "vocab.spm", "other.spm"})
      std::ofstream(dir / name) << "x";
    // A YAML::Node is a handle to shared data, so the deep copy keeps later edits away from the
    // parser's own tree.
    translation = YAML::Clone(ConfigParser(ParserMode::translation).getConfig());
    translation["models"] = Texts{path("model.npz")};
    translation["vocabs"] = Texts{path("vocab.spm")};
    training = YAML::Clone(ConfigParser(ParserMode::training).getConfig());
    // Neither name is created in the scratch folder. What matters is that there are two, since the
    // training cases compare other lists with this count.
    training["train-sets"] = Texts{"corpus.src", "corpus.trg"};
  }
  void TearDown() override { fs::remove_all(dir); }

  // Builds the name only; the file need not exist, which the cases for missing files rely on.
  std::string path(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
  YAML::Node translation;
  YAML::Node training;
};

TEST_F(ConfigValidatorTest, TranslationNeedsModelsAndVocabularies) {
  struct Case {
    const char* what;
    // Edits the cloned config in place, through the reference.
    std::function<void(YAML::Node&)> change;
    std::string message;
  };
  // The models and vocabulary lists are checked entry by entry: in both missing-file cases the
  // first entry exists and the message names the second. The model path is reported as given, with
  // its "./" kept. A config file stands in for an empty model list, and zero threads is refused
  // only together with model-mmap. Braces in a file name must reach the message unchanged and not
  // act as format placeholders.
  const Case cases[] = {
      {"defaults with files", [](YAML::Node&) {}, ""},
      {"no model, no config", [](YAML::Node& c) { c["models"] = Texts{}; },
       "You need to provide at least one model file or a config file"},
      {"config instead of model", [](YAML::Node& c) { c["models"] = Texts{}; c["config"] = Texts{"model.yml"}; }, ""},
      {"mmap without threads", [](YAML::Node& c) { c["model-mmap"] = true; c["cpu-threads"] = 0; },
       "Model MMAP is CPU-only, please use --cpu-threads"},
      {"mmap with a thread", [](YAML::Node& c) { c["model-mmap"] = true; c["cpu-threads"] = 1; }, ""},
      {"no mmap, no threads", [](YAML::Node& c) { c["cpu-threads"] = 0; }, ""},
      {"second model missing",
       [this](YAML::Node& c) { c["models"] = Texts{path("model.npz"), path("./missing.npz")}; },
       "Model file does not exist: " + path("./missing.npz")},
      {"no vocabularies", [](YAML::Node& c) { c["vocabs"] = Texts{}; }, "Translating, but vocabularies are not given"},
      {"vocabulary missing", [this](YAML::Node& c) { c["vocabs"] = Texts{path("other.spm"), path("none.spm")}; },
       "Vocabulary file does not exist: " + path("none.spm")},
      {"braces in a name", [this](YAML::Node& c) { c["models"] = Texts{path("{x}.npz")}; },
       "Model file does not exist: " + path("{x}.npz")},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plain copy would share nodes with the fixture, and the change of one case would stay in
    // place for the next.
    YAML::Node config = YAML::Clone(translation);
    c.change(config);
    ConfigValidator validator(config);
    EXPECT_EQ(abortMessage([&] { validator.validateOptionsTranslation(); }), c.message);
  }
}

// Goes through validateForMode instead of a single check, so a pass means that nothing run for
// translation refuses bare file names lying in the working directory.
TEST_F(ConfigValidatorTest, RelativeModelIsFoundFromTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  translation["models"] = Texts{"model.bin"};
  translation["vocabs"] = Texts{"vocab.spm"};
  ConfigValidator validator(translation);
  const std::string message = abortMessage([&] { validator.validateForMode(ParserMode::translation); });
  // The working directory belongs to the whole process. It is put back before the result is
  // compared and before TearDown deletes the folder it pointed to.
  fs::current_path(previous);
  EXPECT_EQ(message, "");
}

TEST_F(ConfigValidatorTest, ModelEndingMustBeNpzOrBin) {
  // The ending is matched with its dot and in lower case, at the very end of the name: "npz" lacks
  // the dot and "model.npz.gz" ends otherwise. The valid "a.npz" in front shows that later entries
  // are checked too. None of these files exist, so only the name counts.
  for(const char* name : {"model.npz.gz", "model.NPZ", "npz", "m.np"}) {
    translation["models"] = Texts{"a.npz", name};
    ConfigValidator validator(translation);
    EXPECT_EQ(abortMessage([&] { validator.validateModelExtension(); }),
              std::string("Unknown model format for file '") + name + "'. Supported file extensions: .npz, .bin");
  }
  // A bare ".npz" is accepted, and an empty list has no entry to refuse.
  for(const Texts& models : {Texts{"x.bin"}, Texts{".npz"}, Texts{}}) {
    translation["models"] = models;
    ConfigValidator validator(translation);
    EXPECT_EQ(abortMessage([&] { validator.validateModelExtension(); }), "");
  }
}

TEST_F(ConfigValidatorTest, DeviceListFormat) {
  // One argument may hold several numbers, and extra spaces or an empty argument beside a number
  // do no harm.
  const Texts good[] = {{"0"}, {"0", "1"}, {"0 1"}, {" 3 "}, {"0", ""}, {"12  3"}};
  for(const Texts& devices : good) {
    translation["devices"] = devices;
    ConfigValidator validator(translation);
    EXPECT_EQ(abortMessage([&] { validator.validateDevices(); }), "") << devices.size();
  }
  // The message shows the arguments joined by one space and trimmed at the ends: "1" and " x "
  // give "1  x ", shown as "1  x". Commas, signs, tabs and letters are refused, and so is a list
  // without any entry.
  const std::pair<Texts, const char*> bad[] = {
      {{}, ""}, {{"0,1"}, "0,1"}, {{"-1"}, "-1"}, {{"gpu"}, "gpu"}, {{"0\t1"}, "0\t1"}, {{"1", " x "}, "1  x"}};
  for(const auto& [devices, shown] : bad) {
    translation["devices"] = devices;
    ConfigValidator validator(translation);
    EXPECT_EQ(abortMessage([&] { validator.validateDevices(); }),
              std::string("the argument '") + shown
                  + "' for option '--devices' is invalid. Supported formats: '0 1 2 3'");
  }
}

TEST_F(ConfigValidatorTest, DumpOnlyFlag) {
  struct Case {
    const char* yaml;
    bool dumpOnly;
  };
  // The value is compared as text, not read as a YAML boolean. Only a missing key, an empty text
  // and the exact word "false" mean no dump, so "False" and "no" count as a request.
  for(const Case& c : {Case{"{}", false}, Case{"{dump-config: ''}", false}, Case{"{dump-config: 'false'}", false},
                       Case{"{dump-config: full}", true}, Case{"{dump-config: False}", true},
                       Case{"{dump-config: no}", true}}) {
    const YAML::Node config = YAML::Load(c.yaml);
    EXPECT_EQ(ConfigValidator(config).dumpConfigOnly(), c.dumpOnly) << c.yaml;
  }
  // The option is read while the validator is constructed, so a null, a list or a map already
  // throws there. A key with a null value thus differs from a missing key.
  for(const char* yaml : {"{dump-config: }", "{dump-config: [a]}", "{dump-config: {a: b}}"}) {
    const YAML::Node config = YAML::Load(yaml);
    EXPECT_THROW(ConfigValidator{config}, YAML::TypedBadConversion<std::string>) << yaml;
  }
}

TEST_F(ConfigValidatorTest, ParallelData) {
  struct Case {
    const char* what;
    Texts trainSets;
    Texts vocabs;
    bool tsv;
    bool dumpOnly;
    const char* message;
  };
  // An empty vocabulary list is accepted; otherwise its length must equal the number of training
  // files, except for tab-separated input, where one file goes with three vocabularies. "stdin"
  // and "-" mean the same and may not stand beside another file. A dump-only run may lack training
  // sets.
  const Case cases[] = {
      {"nothing to train on", {}, {}, false, false, "No train sets given in config file or on command line"},
      {"dump only", {}, {}, false, true, ""},
      {"vocabularies differ", {"a", "b"}, {"v"}, false, false,
       "There should be as many vocabularies as training files"},
      {"no vocabularies", {"a", "b"}, {}, false, false, ""},
      {"single stdin", {"stdin"}, {}, false, false, ""},
      {"stdin with a file", {"a", "-"}, {}, false, false, "Only one 'stdin' or '-' in --train-sets is allowed"},
      {"tsv with two files", {"a", "b"}, {}, true, false,
       "A single file must be provided with --train-sets (or stdin) for a tab-separated input"},
      {"tsv with three vocabularies", {"a"}, {"v1", "v2", "v3"}, true, false, ""},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node config = YAML::Clone(training);
    config["train-sets"] = c.trainSets;
    config["vocabs"] = c.vocabs;
    config["tsv"] = c.tsv;
    // Has to be set before the validator is built, because the constructor reads this key.
    if(c.dumpOnly)
      config["dump-config"] = "full";
    ConfigValidator validator(config);
    EXPECT_EQ(abortMessage([&] { validator.validateOptionsParallelData(); }), c.message);
  }
}

TEST_F(ConfigValidatorTest, TrainingSchedulesAndQuantization) {
  struct Case {
    const char* what;
    std::function<void(YAML::Node&)> change;
    std::string message;
  };
  // Limits are inclusive: a decay of 1.0 and 32 bits pass, 1.01 and 33 do not. The default
  // strategy wants two start values, so giving one fails, and so does switching to "batches" while
  // two remain. With strategy "none" the start value "x" is never converted. Removing sync-sgd
  // does no harm while no bits are set, which shows the key is read only for quantization. Lists
  // with one entry clash with the two training sets.
  const Case cases[] = {
      {"defaults", [](YAML::Node&) {}, ""},
      {"decay 1.0", [](YAML::Node& c) { c["lr-decay"] = 1.0; }, ""},
      {"decay 1.01", [](YAML::Node& c) { c["lr-decay"] = "1.01"; },
       "Learning rate decay factor greater than 1.0 is unusual"},
      {"decay inf", [](YAML::Node& c) { c["lr-decay"] = ".inf"; },
       "Learning rate decay factor greater than 1.0 is unusual"},
      {"two-value strategy with one value", [](YAML::Node& c) { c["lr-decay-start"] = std::vector<uint64_t>{10}; },
       "Decay strategies 'epoch+batches' and 'epoch+stalled' require two values specified with --lr-decay-start "
       "option"},
      {"single strategy with two values", [](YAML::Node& c) { c["lr-decay-strategy"] = "batches"; },
       "Single decay strategies require only one value specified with --lr-decay-start option"},
      {"other strategy", [](YAML::Node& c) { c["lr-decay-strategy"] = "none"; c["lr-decay-start"] = "x"; }, ""},
      {"32 bits", [](YAML::Node& c) { c["quantize-bits"] = 32; c["sync-sgd"] = true; }, ""},
      {"33 bits", [](YAML::Node& c) { c["quantize-bits"] = 33; c["sync-sgd"] = true; },
       "Invalid quantization bits. Must be from 0 to 32 bits"},
      {"asynchronous", [](YAML::Node& c) { c["quantize-bits"] = 8; },
       "Model quantization only works with synchronous training (--sync-sgd)"},
      {"no bits, sync unread", [](YAML::Node& c) { c.remove("sync-sgd"); }, ""},
      {"ULR without vectors", [](YAML::Node& c) { c["ulr"] = true; c["ulr-query-vectors"] = "q"; },
       "ULR enablign requires query and keys vectors specified with --ulr-query-vectors and --ulr-keys-vectors "
       "option"},
      {"embedding vectors differ", [](YAML::Node& c) { c["embedding-vectors"] = Texts{"e"}; },
       "There should be as many embedding vector files as training files"},
      {"validation sets differ", [](YAML::Node& c) { c["valid-sets"] = Texts{"v"}; },
       "There should be as many validation files as training files"},
      {"validation sets differ, tsv", [](YAML::Node& c) { c["valid-sets"] = Texts{"v"}; c["tsv"] = true; },
       "There should be as many validation files as training files. If the training set is in the TSV format, "
       "validation sets have to also be a single TSV file"},
      {"model directory missing", [this](YAML::Node& c) { c["model"] = path("nowhere/model.npz"); },
       "Model directory does not exist"},
      {"model in an existing directory", [this](YAML::Node& c) { c["model"] = path("model.npz"); }, ""},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node config = YAML::Clone(training);
    c.change(config);
    ConfigValidator validator(config);
    EXPECT_EQ(abortMessage([&] { validator.validateOptionsTraining(); }), c.message);
  }
}

TEST_F(ConfigValidatorTest, ScoringChecksTheNormalisedModelPath) {
  YAML::Node config = YAML::Clone(ConfigParser(ParserMode::scoring).getConfig());
  // The path has a doubled slash, a step through a folder that does not exist and a trailing
  // slash. The message must show it as Pathie::Path writes it, unlike the translation check, which
  // reports the name as given.
  config["model"] = dir.string() + "//sub/../missing.npz/";
  ConfigValidator validator(config);
  EXPECT_EQ(abortMessage([&] { validator.validateOptionsScoring(); }),
            "Model file does not exist: " + Pathie::Path(dir.string() + "//sub/../missing.npz/").str());

  // The validator built above sees this edit because both hold the same YAML tree. With the model
  // found, the check moves on to the vocabularies.
  config["model"] = path("model.npz");
  EXPECT_EQ(abortMessage([&] { validator.validateOptionsScoring(); }), "Scoring, but vocabularies are not given");
  config["vocabs"] = Texts{path("vocab.spm")};
  EXPECT_EQ(abortMessage([&] { validator.validateOptionsScoring(); }), "");
}

TEST_F(ConfigValidatorTest, MissingKeysAndBadValuesAreYamlErrors) {
  // Without its key the list cannot be read at all, which is a library error and not the abort
  // given for an empty list.
  translation.remove("vocabs");
  EXPECT_THROW(ConfigValidator(translation).validateOptionsTranslation(), YAML::InvalidNode);
  translation["vocabs"] = Texts{path("vocab.spm")};
  // Turning model-mmap on makes the check depend on the thread count, so the text "many" has to be
  // converted and fails.
  translation["model-mmap"] = true;
  translation["cpu-threads"] = "many";
  EXPECT_THROW(ConfigValidator(translation).validateOptionsTranslation(), YAML::TypedBadConversion<uint64_t>);
}

}  // namespace
}  // namespace valtren
