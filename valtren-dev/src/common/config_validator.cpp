// GCC 12 reports a false maybe-uninitialized inside the std::function of libstdc++'s regex
// compiler; the location it names lies in the library headers, so the switch precedes them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/config_validator.h"

#include "common/logging.h"
#include "common/utils.h"
#include "paths/path.h"

#include <cstdint>
#include <regex>
#include <vector>

namespace valtren {

namespace {
using Texts = std::vector<std::string>;
}  // namespace

template <class T>
T ConfigValidator::readOption(const std::string& key) const {
  return config_[key].as<T>();
}

// yaml-cpp reads a null value as the text "null"; only a scalar is a text here.
template <>
std::string ConfigValidator::readOption<std::string>(const std::string& key) const {
  // config_ is a const reference, so looking up a missing key gives an undefined node and adds
  // nothing to the configuration.
  const YAML::Node node = config_[key];
  // A missing key passes this test and is left to as(), which throws for it. What stops here is a
  // present value that is null, a sequence or a map.
  if(node.IsDefined() && !node.IsScalar())
    throw YAML::TypedBadConversion<std::string>(node.Mark());
  return node.as<std::string>();
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here. Reading an option as a further type needs a line of its own.
template bool ConfigValidator::readOption<bool>(const std::string&) const;
template uint64_t ConfigValidator::readOption<uint64_t>(const std::string&) const;
template float ConfigValidator::readOption<float>(const std::string&) const;
template Texts ConfigValidator::readOption<Texts>(const std::string&) const;
template std::vector<uint64_t> ConfigValidator::readOption<std::vector<uint64_t>>(const std::string&) const;

// Settles once whether the configuration is only to be dumped. The key may be absent; if present,
// an empty text or "false" means no and any other text means yes.
ConfigValidator::ConfigValidator(const YAML::Node& config) : config_(config), dumpConfigOnly_(false) {
  if(has("dump-config")) {
    const std::string dump = readOption<std::string>("dump-config");
    dumpConfigOnly_ = !dump.empty() && dump != "false";
  }
}

ConfigValidator::~ConfigValidator() = default;

// Tests presence, not content: a key whose value is null still counts as there, and reading it as
// a list then throws.
bool ConfigValidator::has(const std::string& key) const {
  return config_[key].IsDefined();
}

// Runs the checks of one mode in sequence. The first failure aborts, so the order decides which
// message a configuration with several faults produces.
void ConfigValidator::validateForMode(ParserMode mode) const {
  switch(mode) {
    case ParserMode::translation:
      validateOptionsTranslation();
      validateModelExtension();
      validateDevices();
      break;
    // These option sets name one model under "model", so there are no "models" to check.
    case ParserMode::scoring:
      validateOptionsScoring();
      validateOptionsParallelData();
      validateDevices();
      break;
    case ParserMode::embedding:
      validateOptionsParallelData();
      validateDevices();
      break;
    case ParserMode::training:
      validateOptionsParallelData();
      validateOptionsTraining();
      validateDevices();
      break;
    // An enum value cast from a number without a mode, such as 3, matches no case and ends here.
    default: ABORT("wrong CLI mode");
  }
}

void ConfigValidator::validateOptionsTranslation() const {
  const Texts models = readOption<Texts>("models");
  const Texts configs = readOption<Texts>("config");
  // An empty model list is accepted as long as a config file is named; the loop over the models
  // below then has nothing to check.
  ABORT_IF(models.empty() && configs.empty(), "You need to provide at least one model file or a config file");

  // "cpu-threads" is read only when memory mapping is on, so the key has to exist only in that
  // case.
  if(readOption<bool>("model-mmap"))
    ABORT_IF(readOption<uint64_t>("cpu-threads") == 0, "Model MMAP is CPU-only, please use --cpu-threads");

  for(const auto& model : models)
    ABORT_IF(!Pathie::Path(model).exists(), "Model file does not exist: {}", model);

  const Texts vocabs = readOption<Texts>("vocabs");
  ABORT_IF(vocabs.empty(), "Translating, but vocabularies are not given");
  for(const auto& vocab : vocabs)
    ABORT_IF(!Pathie::Path(vocab).exists(), "Vocabulary file does not exist: {}", vocab);
}

void ConfigValidator::validateModelExtension() const {
  for(const auto& model : readOption<Texts>("models")) {
    // The length test comes first because size() - 4 would wrap around for a shorter name and
    // compare() would throw. For "model.npz" the size is 9 and the comparison starts at 5. Case
    // counts: ".NPZ" is refused.
    const bool known = model.size() >= 4
                       && (model.compare(model.size() - 4, 4, ".npz") == 0
                           || model.compare(model.size() - 4, 4, ".bin") == 0);
    ABORT_IF(!known, "Unknown model format for file '{}'. Supported file extensions: .npz, .bin", model);
  }
}

void ConfigValidator::validateDevices() const {
  // The entries are checked as one text, so the lists ["0", "1"] and ["0 1"] are judged alike.
  // Trimming is needed because the pattern permits blanks only between digits.
  std::string devices = utils::join(readOption<Texts>("devices"), " ");
  utils::trim(devices, " \t\n");
  static const std::regex pattern("[0-9]+( *[0-9]+)*");
  // The whole text has to match: "0 1 2" passes, while "0,1" and an empty device list abort.
  ABORT_IF(!std::regex_match(devices, pattern),
           "the argument '{}' for option '--devices' is invalid. {}",
           devices,
           "Supported formats: '0 1 2 3'");
}

void ConfigValidator::validateOptionsParallelData() const {
  if(dumpConfigOnly_)
    return;
  const Texts trainSets = readOption<Texts>("train-sets");
  ABORT_IF(trainSets.empty(), "No train sets given in config file or on command line");

  const Texts vocabs = readOption<Texts>("vocabs");
  const bool tsv = readOption<bool>("tsv");
  // Without TSV, two training files go with two vocabularies or with none. With TSV the counts are
  // not compared, since the one file carries several columns.
  ABORT_IF(!tsv && !vocabs.empty() && vocabs.size() != trainSets.size(),
           "There should be as many vocabularies as training files");
  ABORT_IF(tsv && trainSets.size() != 1,
           "A single file must be provided with --train-sets (or stdin) for a tab-separated input");

  // A lone training set may be "stdin" or "-". From two sets on, a single such entry aborts.
  if(trainSets.size() > 1)
    for(const auto& set : trainSets)
      ABORT_IF(set == "stdin" || set == "-", "Only one 'stdin' or '-' in --train-sets is allowed");
}

void ConfigValidator::validateOptionsScoring() const {
  // Scoring reads one scalar under "model"; a list there makes readOption throw before the path is
  // looked at.
  const Pathie::Path model(readOption<std::string>("model"));
  ABORT_IF(!model.exists(), "Model file does not exist: {}", model.str());

  const Texts vocabs = readOption<Texts>("vocabs");
  ABORT_IF(vocabs.empty(), "Scoring, but vocabularies are not given");
  for(const auto& vocab : vocabs)
    ABORT_IF(!Pathie::Path(vocab).exists(), "Vocabulary file does not exist: {}", vocab);
}

void ConfigValidator::validateOptionsTraining() const {
  const size_t trainSets = readOption<Texts>("train-sets").size();

  // An absent key and an empty list both mean no vectors. With two training files, only zero or
  // two vector files pass.
  if(has("embedding-vectors")) {
    const size_t vectors = readOption<Texts>("embedding-vectors").size();
    ABORT_IF(vectors != trainSets && vectors != 0,
             "There should be as many embedding vector files as training files");
  }

  // Only the directory has to exist, not the model file itself. An empty parent path stands for
  // the current directory, so it is replaced before the directory test.
  Pathie::Path modelDir = Pathie::Path(readOption<std::string>("model")).parent();
  if(modelDir.str().empty())
    modelDir = Pathie::Path::currentDirectory();
  ABORT_IF(!modelDir.isDirectory(), "Model directory does not exist");

  std::string validMessage = "There should be as many validation files as training files";
  if(readOption<bool>("tsv"))
    validMessage += ". If the training set is in the TSV format, validation sets have to also be a single TSV file";
  if(has("valid-sets")) {
    const size_t validSets = readOption<Texts>("valid-sets").size();
    ABORT_IF(validSets != trainSets && validSets != 0, "{}", validMessage);
  }

  ABORT_IF(readOption<float>("lr-decay") > 1.f, "Learning rate decay factor greater than 1.0 is unusual");

  // Combined strategies need two start values and single ones exactly one: "epoch+batches" with
  // [5] aborts, "epoch" with [5] passes. Other strategy names leave the start values unread.
  const std::string strategy = readOption<std::string>("lr-decay-strategy");
  if(strategy == "epoch+batches" || strategy == "epoch+stalled")
    ABORT_IF(readOption<std::vector<uint64_t>>("lr-decay-start").size() != 2,
             "Decay strategies 'epoch+batches' and 'epoch+stalled' require two values specified with "
             "--lr-decay-start option");
  if(strategy == "epoch" || strategy == "batches" || strategy == "stalled")
    ABORT_IF(readOption<std::vector<uint64_t>>("lr-decay-start").size() != 1,
             "Single decay strategies require only one value specified with --lr-decay-start option");

  // The ULR keys are optional, so has() guards the read; the two vector files are looked up only
  // when ULR is switched on.
  if(has("ulr") && readOption<bool>("ulr"))
    ABORT_IF(readOption<std::string>("ulr-query-vectors").empty() || readOption<std::string>("ulr-keys-vectors").empty(),
             "ULR enablign requires query and keys vectors specified with --ulr-query-vectors and "
             "--ulr-keys-vectors option");

  const uint64_t bits = readOption<uint64_t>("quantize-bits");
  ABORT_IF(bits > 32, "Invalid quantization bits. Must be from 0 to 32 bits");
  // With 0 bits the condition stops early and "sync-sgd" is not read.
  ABORT_IF(bits != 0 && !readOption<bool>("sync-sgd"),
           "Model quantization only works with synchronous training (--sync-sgd)");
}

}  // namespace valtren
