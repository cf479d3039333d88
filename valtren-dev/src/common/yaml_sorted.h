#pragma once

// Configuration text that does not depend on the order in which options were set.

#include <yaml-cpp/yaml.h>

namespace valtren {
namespace cli {

// Writes `node` to `out` in the emitter's default block layout, the keys of every map in byte order.
void emitYamlSorted(YAML::Node node, YAML::Emitter& out);

}  // namespace cli
}  // namespace valtren
