/*
 * Rewrites path values, either in a single text or throughout a YAML tree. processPaths walks the
 * tree and applies a caller's function to the scalars under path keys. makePathsAbsolute supplies
 * such a function, which resolves each path through resolvePath against the folder of the
 * configuration file. interpolateEnvVars works on one text and can itself serve as the function
 * given to processPaths.
 */
#include "common/cli_helper.h"

#include "common/fastopt.h"
#include "common/logging.h"

#include <cstdlib>
#include <iostream>
#include <utility>

namespace valtren {
namespace cli {

const std::set<std::string> pathOptionNames = {
    "model", "models", "train-sets", "vocabs", "embedding-vectors", "valid-sets", "valid-script-path",
    "valid-script-args", "valid-log", "valid-translation-output", "input", "output", "pretrained-model",
    "data-weighting", "log", "sqlite", "shortlist"};

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// On a compute cluster, paths under its two storage trees take the short form.
std::string rewriteClusterPath(std::string text) {
  // All three variables are needed; with one unset the text goes back unchanged. For cluster "c1"
  // and virtual cluster "vc", both "/gfs/c1/vc/a" and "/hdfs/c1/vc/a" become "/hdfs/vc/a".
  if(!std::getenv("VALTREN_CLUSTER_JOB_ID"))
    return text;
  const char* cluster = std::getenv("VALTREN_CLUSTER_NAME");
  const char* virtualCluster = std::getenv("VALTREN_VIRTUAL_CLUSTER");
  if(!cluster || !virtualCluster)
    return text;
  // Fixed by the first call that gets here, for the life of the process.
  static const std::pair<std::string, std::string> prefixes{
      std::string("/gfs/") + cluster + "/" + virtualCluster + "/",
      std::string("/hdfs/") + cluster + "/" + virtualCluster + "/"};
  for(const std::string* prefix : {&prefixes.first, &prefixes.second})
    if(startsWith(text, *prefix))
      return std::string("/hdfs/") + virtualCluster + "/" + text.substr(prefix->size());
  return text;
}

}  // namespace

std::string interpolateEnvVars(std::string text) {
  if(text == "stdin" || text == "stdout")
    return text;
  // Messages quote the text as given: a substituted value must never show up in a log.
  const std::string given = text;
  text = rewriteClusterPath(std::move(text));

  // One pass, left to right: a value that itself holds "${" is taken literally, so a variable
  // that names itself cannot make this run forever.
  std::string out;
  size_t pos = 0;
  for(;;) {
    size_t open = text.find("${", pos);
    if(open == std::string::npos)
      return out.append(text, pos, std::string::npos);
    size_t close = text.find('}', open + 2);
    if(close == std::string::npos)
      ABORT("interpolate-env-vars option: ${{ without matching }} in '{}'", given);
    std::string name = text.substr(open + 2, close - open - 2);
    const char* value = std::getenv(name.c_str());
    // Only an unset variable aborts; one set to an empty text is replaced by nothing.
    if(!value)
      ABORT("interpolate-env-vars option: environment variable '{}' not defined in '{}'", name, given);
    out.append(text, pos, open - pos).append(value);
    pos = close + 1;
  }
}

void processPaths(YAML::Node node,
                  const std::function<std::string(const std::string&)>& transform,
                  const std::set<std::string>& pathKeys,
                  bool isPath,
                  const std::string& parentKey) {
  if(isPath && node.IsScalar()) {
    const std::string text = node.Scalar();
    // An empty scalar is an option left unset, so it must not reach transform and come back as a
    // path.
    if(!text.empty())
      node = transform(text);
  } else if(node.IsSequence()) {
    for(size_t i = 0; i < node.size(); ++i) {
      // Elements inherit isPath but not the key, so the shortlist cut below acts on the outer list
      // only: of [lex.bin, 100, 100] just the first element is transformed.
      processPaths(node[i], transform, pathKeys, isPath, "");
      if(isPath && parentKey == "shortlist")
        break;  // a path followed by numbers
    }
  } else if(!isPath && node.IsMap()) {
    for(const auto& entry : node) {
      const std::string key = detail::yamlKeyText(entry.first);
      if(key == "sqlite" && entry.second.as<std::string>() == "temporary")
        continue;
      // The key alone decides whether its value is a path. A map found under a path key is not
      // entered, because the map branch requires isPath to be false.
      processPaths(entry.second, transform, pathKeys, pathKeys.count(key) > 0, key);
    }
  }
}

Pathie::Path resolvePath(const Pathie::Path& path, const Pathie::Path& baseDir) {
  const std::string& text = path.str();
  // The second test recognises a drive prefix such as "C:". Paths that pass either test are
  // returned as they are, without going through absolute().
  if(startsWith(text, "/") || (text.size() >= 2 && text[1] == ':'))
    return path;
  return (baseDir / path).absolute();
}

void makePathsAbsolute(YAML::Node config, const std::string& configFile, const std::set<std::string>& pathKeys) {
  const Pathie::Path baseDir = Pathie::Path(configFile).parent();
  auto makeAbsolute = [&baseDir](const std::string& text) -> std::string {
    if(text == "stdin" || text == "stdout")
      return text;
    const Pathie::Path path(text);
    // If the full path cannot be resolved, its parent folder is resolved alone and the last
    // component appended. An error from this second attempt reaches the caller.
    try {
      return resolvePath(path, baseDir).str();
    } catch(const Pathie::PathieError& e) {
      std::cerr << e.what() << std::endl;
      return (resolvePath(path.parent(), baseDir) / path.basename()).str();
    }
  };
  processPaths(config, makeAbsolute, pathKeys);
}

}  // namespace cli
}  // namespace valtren
