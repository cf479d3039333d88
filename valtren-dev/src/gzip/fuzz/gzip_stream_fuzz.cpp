// The decompressing stream buffer on arbitrary bytes, read to the end.
#include "gzip/exception.h"
#include "gzip/istreambuf.h"

#include <cstdint>
#include <istream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::stringbuf source(std::string(reinterpret_cast<const char*>(data), size), std::ios::in);
  zstr::istreambuf inflating(&source);
  std::istream in(&inflating);
  char buffer[4096];
  // A stream decompressing past 64 MiB is a bomb for this purpose; stop reading it.
  for(std::size_t total = 0; in && total < (64u << 20); total += static_cast<std::size_t>(in.gcount()))
    in.read(buffer, sizeof buffer);
  return 0;
}
