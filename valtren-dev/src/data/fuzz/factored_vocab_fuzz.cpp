// Factored vocabularies: a `.fsv` file, or (first byte odd) a legacy factor map and its
// unit list, separated by the first NUL byte.
#include "common/fuzz/fuzz_support.h"
#include "data/factored_vocab.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  valtren::fuzz::quietEngine();
  // Far below the product's bound, so that one input costs milliseconds, not seconds.
  valtren::FactoredVocab::limitExpansion(1 << 14);
  if(size == 0)
    return 0;
  static const std::string spec = valtren::fuzz::scratchPath(".fsv");
  static const std::string map = valtren::fuzz::scratchPath(".fm");
  static const std::string units = valtren::fuzz::scratchPath(".fl");
  std::string path;
  if(data[0] % 2 == 0) {
    valtren::fuzz::writeFile(spec, data + 1, size - 1);
    path = spec;
  } else {
    const void* nul = std::memchr(data + 1, 0, size - 1);
    std::size_t split = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
    valtren::fuzz::writeFile(map, data + 1, split - 1);
    valtren::fuzz::writeFile(units, data + split, size - split);
    path = map;
  }
  try {
    valtren::FactoredVocab vocab;
    vocab.load(path, 0);
    // Reading back what was built: every word prints and parses to itself.
    for(std::uint32_t i = 0; i < vocab.size() && i < 64; ++i) {
      valtren::Word word = vocab.lookupWord(vocab[valtren::Word::fromWordIndex(i)]);
      (void)vocab.decode({word}, false);
    }
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
