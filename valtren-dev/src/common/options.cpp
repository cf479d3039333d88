#include "common/options.h"

#include "common/yaml_load.h"

#include <charconv>
#include <limits>

namespace valtren {

Options::Options() = default;

Options::Options(const Options& other) : yamlTree(YAML::Clone(other.yamlTree)) {
  FastOpt fresh(yamlTree);
  fastView.swap(fresh);
}

void Options::rebuildFastView() const {
  FastOpt fresh(yamlTree);  // a failure leaves the old view and the flag
  fastView.swap(fresh);
  changed = false;
}

bool Options::has(const char* key) const {
  refreshFastView();
  return fastView.has(key);
}

bool Options::hasAndNotEmpty(const char* key) const {
  refreshFastView();
  const FastOpt* found = fastView.find(optionKeyHash(key));
  if(!found)
    return false;
  const FastOpt& node = *found;
  if(node.isSequence())
    return node.size() > 0;
  if(node.isScalar())
    return !fastopt_helpers::As<std::string>::apply(node).empty();
  ABORT("Wrong node type");
}

void Options::parse(const std::string& yamlText, const std::string& source) {
  YAML::Node document = loadYaml(yamlText, source);
  changed = true;  // also when an entry fails part-way: what was copied must be seen
  for(const auto& entry : document)
    yamlTree[detail::yamlKeyText(entry.first)] = YAML::Clone(entry.second);
}

void Options::merge(const YAML::Node& node, bool overwrite) {
  changed = true;
  const YAML::Node& tree = yamlTree;  // const lookups never create entries
  for(const auto& entry : node) {
    std::string key = detail::yamlKeyText(entry.first);
    if(overwrite || !tree[key].IsDefined())
      yamlTree[key] = YAML::Clone(entry.second);
  }
}

void Options::merge(const std::shared_ptr<Options>& other) { merge(other->yamlTree, false); }

namespace {

// The fewest significant digits (from `least` up) that read back to the same value, in the
// notation printf's %g uses, independent of the process locale.
template <class T>
std::string shortestText(T value, int least, int most) {
  // YAML's spellings, so that the view reads them back as numbers
  if(value != value)
    return ".nan";
  if(value == std::numeric_limits<T>::infinity())
    return ".inf";
  if(value == -std::numeric_limits<T>::infinity())
    return "-.inf";
  char buffer[64];
  for(int digits = least;; ++digits) {
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, digits);
    T back{};
    std::from_chars(buffer, result.ptr, back, std::chars_format::general);
    if(digits == most || back == value)
      return std::string(buffer, result.ptr);
  }
}

}  // namespace

std::string Options::floatText(float value) { return shortestText(value, 7, 9); }
std::string Options::doubleText(double value) { return shortestText(value, 15, 17); }

}  // namespace valtren
