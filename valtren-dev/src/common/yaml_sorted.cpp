#include "common/yaml_sorted.h"

#include "common/fastopt.h"

#include <set>
#include <string>

namespace valtren {
namespace cli {

void emitYamlSorted(YAML::Node node, YAML::Emitter& out) {
  if(node.IsSequence()) {
    out << YAML::BeginSeq;
    for(const auto& element : node)
      emitYamlSorted(element, out);
    out << YAML::EndSeq;
  } else if(node.IsMap()) {
    std::set<std::string> keys;  // byte order; a repeated key is written once
    for(const auto& entry : node)
      keys.insert(detail::yamlKeyText(entry.first));
    out << YAML::BeginMap;
    for(const auto& key : keys) {
      out << YAML::Key << key << YAML::Value;
      emitYamlSorted(node[key], out);
    }
    out << YAML::EndMap;
  } else {
    out << node;  // scalars, null and undefined in the emitter's own form
  }
}

}  // namespace cli
}  // namespace valtren
