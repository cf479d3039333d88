#pragma once

// A model's YAML configuration file turned into engine options: the engine's translation options
// and this service's own, every default filled in, paths made absolute against the file's folder,
// and the result validated for translation.

#include <memory>
#include <set>
#include <string>

namespace valtren {

class Options;

namespace kestrune {

// The keys whose values are resolved against the configuration file's folder.
const std::set<std::string>& servicePathOptions();

// `configPath` may be empty: relative paths then stay relative.
std::shared_ptr<Options> parseServiceOptions(const std::string& yamlText, const std::string& configPath);
// A file that cannot be read gives the defaults alone, which the validation refuses.
std::shared_ptr<Options> readServiceOptionsFile(const std::string& path);

}  // namespace kestrune
}  // namespace valtren
