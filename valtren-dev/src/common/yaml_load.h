#pragma once

// YAML text read into a tree that every later walk can finish. An alias is a second handle on
// its anchor's node, so an alias inside its own anchor makes a graph without end, and aliases of
// aliases repeat a node ever more often; path rewriting, the options' fast view and the emitter
// all walk the graph as a tree. Every reader of YAML text in the engine goes through here.

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>

namespace valtren {

// The deepest a node may lie below the root: option files nest two or three levels.
constexpr std::size_t kMaxYamlDepth = 64;

// Parses `text` and aborts, naming `source` (the file it came from), when the graph holds an
// alias inside its own anchor, nests deeper than kMaxYamlDepth, or spans through its aliases
// many times more nodes than its text could spell out. Other YAML errors propagate unchanged.
YAML::Node loadYaml(const std::string& text, const std::string& source);

}  // namespace valtren
