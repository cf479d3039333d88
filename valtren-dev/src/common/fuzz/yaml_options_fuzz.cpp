// Option text as a configuration file or a model's embedded options would give it.
#include "common/fuzz/fuzz_support.h"
#include "common/options.h"

#include <yaml-cpp/yaml.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  valtren::fuzz::quietEngine();
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    valtren::Options options;
    options.parse(text);
    options.refreshFastView();
    for(const char* key : {"models", "beam-size", "vocabs", "dim-emb", "type"})
      if(options.has(key))
        options.clone();
  } catch(const valtren::ValtrenRuntimeException&) {
  } catch(const YAML::Exception&) {
  }
  return 0;
}
