#pragma once

// Path handling for option values: environment references in paths, and path options of a
// configuration tree made absolute against the configuration file's folder.

#include "paths/path.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <set>
#include <string>

namespace valtren {
namespace cli {

// The engine's option names whose values are file-system paths. Callers that own further path
// options pass a larger set to makePathsAbsolute.
extern const std::set<std::string> pathOptionNames;

// Replaces each ${NAME} by the environment variable NAME, in one left-to-right pass: substituted
// values are not expanded again. On a compute cluster announced by VALTREN_CLUSTER_JOB_ID,
// VALTREN_CLUSTER_NAME and VALTREN_VIRTUAL_CLUSTER, paths under the cluster's two storage trees
// are first rewritten to the short "/hdfs/<virtual cluster>/" form. "stdin" and "stdout" are
// returned untouched. Aborts on a "${" without "}" or an unset variable, quoting the text given.
std::string interpolateEnvVars(std::string text);

// Nodes are handles: the tree behind `node` is changed in place.
// Replaces every non-empty scalar under a path key by transform(text), walking maps below
// non-path keys at any depth and the elements of sequences; of "shortlist" only the first element
// is a path, and "sqlite: temporary" is kept.
void processPaths(YAML::Node node,
                  const std::function<std::string(const std::string&)>& transform,
                  const std::set<std::string>& pathKeys,
                  bool isPath = false,
                  const std::string& parentKey = "");

// The absolute form of `path`, a relative one taken against `baseDir`.
Pathie::Path resolvePath(const Pathie::Path& path, const Pathie::Path& baseDir);

// Rewrites the path options of `config` against the folder of `configFile`; "stdin" and "stdout"
// stay as they are.
void makePathsAbsolute(YAML::Node config, const std::string& configFile, const std::set<std::string>& pathKeys);

}  // namespace cli
}  // namespace valtren
