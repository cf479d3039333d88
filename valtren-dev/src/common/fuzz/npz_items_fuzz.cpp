// `.npz` archives through the archive reader and the conversion into model items.
#include "common/fuzz/fuzz_support.h"
#include "common/io.h"

#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  valtren::fuzz::quietEngine();
  static const std::string path = valtren::fuzz::scratchPath(".npz");
  valtren::fuzz::writeFile(path, data, size);
  std::vector<valtren::io::Item> items;
  try {
    valtren::io::loadNpzItems(path, items);
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
