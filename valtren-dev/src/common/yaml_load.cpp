#include "common/yaml_load.h"

#include "common/logging.h"

#include <yaml-cpp/depthguard.h>

#include <vector>

namespace valtren {

namespace {

struct Walk {
  const std::string& source;
  std::size_t budget;            // nodes that may still be visited
  std::vector<YAML::Node> path;  // the collections above the node being visited
};

void visit(const YAML::Node& node, Walk& walk) {
  ABORT_IF(walk.budget == 0, "{}: the YAML's aliases repeat its nodes too often", walk.source);
  --walk.budget;
  const bool collection = node.IsSequence() || node.IsMap();
  // Only a collection can hold an alias of itself, so only collections are compared.
  if(collection)
    for(const YAML::Node& above : walk.path)
      ABORT_IF(node.is(above), "{}: an alias stands inside its own anchor, so the YAML nests without end", walk.source);
  ABORT_IF(walk.path.size() > kMaxYamlDepth, "{}: the YAML nests deeper than {} levels", walk.source, kMaxYamlDepth);
  if(!collection)
    return;
  walk.path.push_back(node);
  if(node.IsSequence()) {
    for(const YAML::Node& element : node)
      visit(element, walk);
  } else {
    for(const auto& entry : node) {
      visit(entry.first, walk);
      visit(entry.second, walk);
    }
  }
  walk.path.pop_back();
}

}  // namespace

YAML::Node loadYaml(const std::string& text, const std::string& source) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch(const YAML::DeepRecursion&) {
    // The library stops its own recursion a few hundred levels down.
    ABORT("{}: the YAML nests deeper than {} levels", source, kMaxYamlDepth);
  }
  // Text without aliases spells out at most about two nodes per byte (a key and its empty
  // value); aliases may repeat parts of it, within bounds.
  Walk walk{source, 65536 + 4 * text.size(), {}};
  visit(root, walk);
  return root;
}

}  // namespace valtren
