#pragma once

// Registry of the engine's options on top of the command-line library. Declaring an option writes
// its default under its key into a YAML configuration node owned by the caller, so the node holds
// the complete default configuration once all options are declared.

#include "common/fastopt.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace CLI {
class App;
class Option;
class Error;
}  // namespace CLI

namespace valtren {
namespace cli {

// Where an option's current value came from; the numbers are stable.
enum class OptionSource : int { Default = 0, CommandLine = 2 };

struct CLIOptionEntry {
  CLI::Option* opt = nullptr;          // owned by the wrapper's CLI::App
  std::shared_ptr<any_type> value;     // holds the option's value type
  uint64_t order = 0;                  // registration number
  OptionSource source = OptionSource::Default;
};

// One option value standing for a fragment of other option values.
struct CLIAliasEntry {
  std::string key;
  std::string value;
  YAML::Node config;
};

class CLIWrapper;

// Value callback of an option: converts the texts a command line gives for it, stores the result
// in the option's holder and in the configuration node, and answers whether the texts were valid.
// Defined for the option value types listed at CLIWrapper::add.
template <class T>
struct OptionCallback {
  CLIWrapper* wrapper;
  std::string key;
  bool operator()(const std::vector<std::string>& texts) const;
};

// The failure text of a parse: the error message and a pointer to the help option.
std::string formatParseFailure(const CLI::App* app, const CLI::Error& error);

class CLIWrapper {
public:
  // Only the reference to `config` is kept: it may be a member constructed after the wrapper, and
  // must outlive it.
  CLIWrapper(YAML::Node& config,
             const std::string& description = "",
             const std::string& header = "General options",
             const std::string& footer = "");
  CLIWrapper(const CLIWrapper&) = delete;
  CLIWrapper& operator=(const CLIWrapper&) = delete;
  virtual ~CLIWrapper();

  // T is one of bool, int, uint64_t, float, double, std::string and std::vector of int, uint64_t,
  // float, std::string. `names` holds at least one long name: "--beam-size,-b".
  // With a value: that default, shown in the help.
  template <class T>
  CLI::Option* add(const std::string& names, const std::string& help, T value);
  // Without: the empty value of T, not shown.
  template <class T>
  CLI::Option* add(const std::string& names, const std::string& help);

  template <class T>
  CLI::Option* defineOption(const std::string& key,
                            const std::string& names,
                            const std::string& help,
                            const T& value,
                            bool showDefault);

  // The text an option takes when a command line names it without a value; every flag has "true".
  // The command-line library at hand has no such notion apart from the default text, so the wrapper
  // keeps it and parse() supplies it.
  CLI::Option* implicitValue(CLI::Option* option, const std::string& text);

  // Makes `group` current (empty: the default group) and returns the group that was current.
  std::string changeGroup(std::string group);

  // Aborts when no option has `key`; otherwise records the alias and lets `builder` fill its fragment.
  void alias(const std::string& key, const std::string& value, const std::function<void(YAML::Node&)>& builder);

  // The first long name of `names` without its dashes.
  static std::string optionKey(const std::string& names);

  // Parses a command line (argv[0] is the program) into the options, giving options named without
  // a value their implicit texts first. The library's parse errors propagate.
  void parse(int argc, const char* const* argv);

  CLI::App& app() { return *app_; }
  const CLI::App& app() const { return *app_; }
  CLI::Option* versionOption() const { return optVersion_; }
  const std::unordered_map<std::string, CLIOptionEntry>& options() const { return options_; }
  const std::vector<CLIAliasEntry>& aliases() const { return aliases_; }
  uint64_t creationCounter() const { return counter_; }
  const std::string& defaultGroup() const { return defaultGroup_; }
  const std::string& currentGroup() const { return currentGroup_; }
  YAML::Node& config() { return config_; }

private:
  template <class T>
  friend struct OptionCallback;

  std::unordered_map<std::string, CLIOptionEntry> options_;
  uint64_t counter_ = 0;
  std::vector<CLIAliasEntry> aliases_;
  std::shared_ptr<CLI::App> app_;
  std::string defaultGroup_;
  std::string currentGroup_;
  YAML::Node& config_;
  CLI::Option* optVersion_ = nullptr;
  std::unordered_map<const CLI::Option*, std::string> implicitValues_;
};

}  // namespace cli
}  // namespace valtren
