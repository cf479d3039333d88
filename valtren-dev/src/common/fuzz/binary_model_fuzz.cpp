// The binary model reader on arbitrary images: any input is either read or refused.
#include "common/binary.h"
#include "common/fuzz/fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  valtren::fuzz::quietEngine();
  std::vector<valtren::io::Item> items;
  try {
    valtren::io::binary::loadItems(data, size, items, false);
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
