// Option text as a configuration file or a model's embedded options would give it, read and
// resolved as a model's configuration is: its paths made absolute, then its fast view built.
#include "common/cli_helper.h"
#include "common/fuzz/fuzz_support.h"
#include "common/options.h"

#include <yaml-cpp/yaml.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  valtren::fuzz::quietEngine();
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    valtren::Options options;
    options.parse(text, "/models/en-de/config.yml");
    YAML::Node rewritten = options.copyYaml();
    valtren::cli::makePathsAbsolute(rewritten, "/models/en-de/config.yml", valtren::cli::pathOptionNames);
    options.merge(rewritten, /*overwrite=*/true);
    options.refreshFastView();
    for(const char* key : {"models", "beam-size", "vocabs", "dim-emb", "type"})
      if(options.has(key))
        options.clone();
  } catch(const valtren::ValtrenRuntimeException&) {
  } catch(const YAML::Exception&) {
  }
  return 0;
}
