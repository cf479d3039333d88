#pragma once

// Checks a parsed engine configuration before use and aborts at the first inconsistency. It only
// reads the configuration; keys it reads must be present (yaml-cpp's errors pass through).

#include "common/config_parser.h"

#include <yaml-cpp/yaml.h>

#include <string>

namespace valtren {

class ConfigValidator {
public:
  // `config` must outlive the validator.
  explicit ConfigValidator(const YAML::Node& config);
  virtual ~ConfigValidator();

  // Translation runs validateOptionsTranslation, validateModelExtension, validateDevices.
  void validateForMode(ParserMode mode) const;

  void validateOptionsTranslation() const;
  void validateModelExtension() const;
  void validateDevices() const;
  void validateOptionsParallelData() const;
  void validateOptionsScoring() const;
  void validateOptionsTraining() const;

  // True when the configuration only asks to be dumped; parallel-data checks are then skipped.
  bool dumpConfigOnly() const { return dumpConfigOnly_; }

  // yaml-cpp's conversion of the key's value; a text read accepts only a scalar.
  template <class T>
  T readOption(const std::string& key) const;

private:
  bool has(const std::string& key) const;

  const YAML::Node& config_;
  bool dumpConfigOnly_;
};

}  // namespace valtren
