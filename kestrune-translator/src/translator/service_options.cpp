/*
 * Builds a model's options in layers: the parser's defaults, then the YAML text, then the same
 * values with their paths made absolute, and last the validation. Reading from a file only loads
 * the text and passes the file's path along as the base for relative paths.
 */
#include "service_options.h"

#include "common/cli_helper.h"
#include "common/config_parser.h"
#include "common/config_validator.h"
#include "common/options.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace valtren {
namespace kestrune {

const std::set<std::string>& servicePathOptions() {
  // Built on the first call and then shared, so the returned reference stays valid. A new option
  // that names a file needs its key here, or its relative path is not resolved.
  static const std::set<std::string> keys = {
      "model",     "models",    "train-sets",          "vocabs",          "embedding-vectors",
      "valid-sets", "valid-script-path", "valid-script-args", "valid-log", "valid-translation-output",
      "input",     "output",    "pretrained-model",    "data-weighting",  "log",
      "sqlite",    "shortlist", "skerrow-prefix-file", "quality"};
  return keys;
}

std::shared_ptr<Options> parseServiceOptions(const std::string& yamlText, const std::string& configPath) {
  Options options;
  ConfigParser parser(ParserMode::translation);
  const std::string group = "Kestrune Options";
  parser.addGroupOption<std::uint64_t>("--max-length-break",
                                       group,
                                       "Maximum input tokens to be processed in a single sentence.",
                                       128);
  parser.addGroupOption<std::string>("--skerrow-prefix-file",
                                     group,
                                     "File with nonbreaking prefixes for sentence splitting.",
                                     std::string());
  parser.addGroupOption<std::string>("--skerrow-mode", group, "[paragraph, sentence, wrapped_text]", "paragraph");
  parser.addGroupOption<std::string>("--quality", group, "File considering Quality Estimation model", std::string());

  options.merge(parser.getConfig(), /*overwrite=*/false);
  options.parse(yamlText, configPath.empty() ? "the configuration text" : configPath);

  // Without a path there is no folder to resolve against. With "/m/config.yml", a model "a.bin"
  // becomes "/m/a.bin".
  if(!configPath.empty()) {
    YAML::Node rewritten = options.copyYaml();
    cli::makePathsAbsolute(rewritten, configPath, servicePathOptions());
    // The keys already exist with their relative values, so only an overwriting merge lets the
    // absolute ones take effect.
    options.merge(rewritten, /*overwrite=*/true);
  }

  const YAML::Node checked = options.copyYaml();  // the validator keeps a reference
  ConfigValidator validator(checked);
  // Runs after the rewrite, so that the checks see the paths the caller will get.
  validator.validateOptionsTranslation();
  validator.validateModelExtension();
  validator.validateDevices();

  return std::make_shared<Options>(options);
}

std::shared_ptr<Options> readServiceOptionsFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  // A stream that failed to open supplies no characters and throws nothing here, so the parse
  // receives an empty text.
  text << in.rdbuf();
  return parseServiceOptions(text.str(), path);
}

}  // namespace kestrune
}  // namespace valtren
