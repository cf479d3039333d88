#pragma once

// The engine's option set for one mode of use. Building a parser declares every option of the mode,
// so its configuration node holds the complete default configuration, one entry per option in
// declaration order.

#include "common/cli_wrapper.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

namespace valtren {

// The numbers are stable; 3 is no mode.
enum class ParserMode : int32_t { training = 0, translation = 1, scoring = 2, embedding = 4 };

class ConfigParser {
public:
  // Aborts with "wrong CLI mode" for a value that is no mode.
  explicit ConfigParser(ParserMode mode);

  // Declares one more option under `group`, then makes the previous group current again.
  template <class T>
  void addGroupOption(const std::string& names, const std::string& group, const std::string& help) {
    std::string previous = cli_.changeGroup(group);
    cli_.add<T>(names, help);
    cli_.changeGroup(previous);
  }
  template <class T>
  void addGroupOption(const std::string& names, const std::string& group, const std::string& help, T value) {
    std::string previous = cli_.changeGroup(group);
    cli_.add<T>(names, help, value);
    cli_.changeGroup(previous);
  }

  ParserMode mode() const { return mode_; }
  cli::CLIWrapper& cli() { return cli_; }
  const cli::CLIWrapper& cli() const { return cli_; }
  // The defaults of every declared option; lives as long as the parser.
  const YAML::Node& getConfig() const { return config_; }

private:
  void registerGeneralGroup(cli::CLIWrapper& cli);
  void registerModelGroup(cli::CLIWrapper& cli);
  void registerTrainingGroup(cli::CLIWrapper& cli);
  void registerValidationGroup(cli::CLIWrapper& cli);
  void registerTranslationGroup(cli::CLIWrapper& cli);
  void registerScoringGroup(cli::CLIWrapper& cli);
  void registerEmbeddingGroup(cli::CLIWrapper& cli);

  // Untitled sub-groups: their options join the group that declares them.
  void registerLengthOptions(cli::CLIWrapper& cli);
  void registerTsvOptions(cli::CLIWrapper& cli);
  void registerDeviceOptions(cli::CLIWrapper& cli);
  void registerBatchingOptions(cli::CLIWrapper& cli);
  void registerGemmPrecisionOptions(cli::CLIWrapper& cli);
  void registerQuantizationOptions(cli::CLIWrapper& cli);
  void registerUlrOptions(cli::CLIWrapper& cli);

  void registerAliases(cli::CLIWrapper& cli);

  // The wrapper only keeps a reference to config_, which is constructed after it.
  cli::CLIWrapper cli_;
  ParserMode mode_;
  YAML::Node config_;
};

}  // namespace valtren
