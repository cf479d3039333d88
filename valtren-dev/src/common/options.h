#pragma once

// The engine's option set: a YAML map from option name to value, read through a fast view that is
// rebuilt at the first read after a write. Fill an object on one thread, then share it: a read on
// a stale object rebuilds the view and must not overlap any other access.

#include "common/fastopt.h"
#include "common/logging.h"

#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace valtren {

class Options {
public:
  Options();
  Options(const Options& other);  // deep copy, with a fresh view
  Options& operator=(const Options&) = delete;
  ~Options() = default;

  Options clone() const { return Options(*this); }
  YAML::Node copyYaml() const { return YAML::Clone(yamlTree); }

  // Rebuilds the view when the tree changed since it was last built. On failure (a YAML error)
  // the old view and the changed flag stay, so the next read tries again.
  void refreshFastView() const {
    if(changed)
      rebuildFastView();
  }

  template <class T>
  T get(const char* key) const {
    refreshFastView();
    const FastOpt* node = fastView.find(optionKeyHash(key));
    if(!node)
      ABORT("Required option '{}' has not been set", key);
    return fastopt_helpers::As<T>::apply(*node);
  }

  // A key set to null is present: its conversion decides, not the default.
  template <class T>
  T get(const char* key, T defaultValue) const {
    refreshFastView();
    if(const FastOpt* node = fastView.find(optionKeyHash(key)))
      return fastopt_helpers::As<T>::apply(*node);
    return defaultValue;
  }

  template <class T>
  T get(const std::string& key) const {
    return get<T>(key.c_str());
  }
  template <class T>
  T get(const std::string& key, T defaultValue) const {
    return get<T>(key.c_str(), std::move(defaultValue));
  }

  bool has(const char* key) const;
  bool has(const std::string& key) const { return has(key.c_str()); }
  // Present and not an empty text or an empty list; aborts for a null or map value.
  bool hasAndNotEmpty(const char* key) const;
  bool hasAndNotEmpty(const std::string& key) const { return hasAndNotEmpty(key.c_str()); }

  // Stores the value as YAML text: bool as true/false, integers (and enumerations) as decimal
  // digits, floats with the fewest digits that read back to the same value, texts unchanged,
  // vectors as sequences of those.
  template <class T>
  void set(const std::string& key, const T& value) {
    YAML::Node entry = yamlTree[key];
    entry = encode(value);
    changed = true;
  }

  template <class T, class... Rest>
  void set(const std::string& key, const T& value, const Rest&... rest) {
    static_assert(sizeof...(Rest) % 2 == 0, "set takes key-value pairs");
    set(key, value);
    set(rest...);
    changed = true;
  }

  // Copies each top-level entry of the YAML text into the tree, replacing existing values.
  // `source` names the text (its file) when it is refused (see loadYaml).
  void parse(const std::string& yamlText, const std::string& source = "option text");
  // Copies top-level entries; an existing key (null included) keeps its value unless overwrite.
  void merge(const YAML::Node& node, bool overwrite = false);
  void merge(const std::shared_ptr<Options>& other);

private:
  template <class T>
  static YAML::Node encode(const T& value) {
    if constexpr(std::is_same_v<T, bool>)
      return YAML::Node(value ? "true" : "false");
    else if constexpr(std::is_enum_v<T>)
      return encode(static_cast<std::underlying_type_t<T>>(value));
    else if constexpr(std::is_integral_v<T>)
      return YAML::Node(std::to_string(value));
    else if constexpr(std::is_same_v<T, float>)
      return YAML::Node(floatText(value));
    else if constexpr(std::is_same_v<T, double>)
      return YAML::Node(doubleText(value));
    else if constexpr(std::is_convertible_v<const T&, std::string>)
      return YAML::Node(std::string(value));
    else {
      YAML::Node seq(YAML::NodeType::Sequence);
      for(const auto& element : value)
        seq.push_back(encode(element));
      return seq;
    }
  }

  void rebuildFastView() const;
  static std::string floatText(float value);
  static std::string doubleText(double value);

  YAML::Node yamlTree;
  mutable FastOpt fastView;
  mutable bool changed = false;
};

}  // namespace valtren
