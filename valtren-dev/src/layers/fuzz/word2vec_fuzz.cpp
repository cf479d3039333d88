// Word-vector text files; the first two bytes choose the vocabulary and embedding sizes asked for.
#include "common/fuzz/fuzz_support.h"
#include "layers/word2vec_reader.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  valtren::fuzz::quietEngine();
  if(size < 2)
    return 0;
  static const std::string path = valtren::fuzz::scratchPath(".vec");
  valtren::fuzz::writeFile(path, data + 2, size - 2);
  try {
    valtren::Word2VecReader reader;
    reader.read(path, 1 + data[0] % 64, 1 + data[1] % 32);
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
