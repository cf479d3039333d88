// Scans arbitrary bytes to the end: every view must lie inside the input (or be a decoded
// one-byte reference), and the scanner must stop.

#include "markup_scanner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
bool inside(std::string_view v, std::string_view input) {
  if(v.empty())
    return true;
  return v.data() >= input.data() && v.data() + v.size() <= input.data() + input.size();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  valtren::kestrune::MarkupScanner scanner(input);
  for(std::size_t steps = 0;; ++steps) {
    if(steps > 4 * size + 8)
      std::abort();  // each token consumes input, apart from a bounded number of zero-width ones
    auto token = scanner.next();
    if(token == valtren::kestrune::MarkupScanner::EndOfInput || token == valtren::kestrune::MarkupScanner::Error)
      break;
    if(!inside(scanner.tag(), input) || !inside(scanner.attribute(), input))
      std::abort();
    if(!inside(scanner.value(), input) && scanner.value().size() != 1)
      std::abort();
    if(scanner.start() < input.data() || scanner.start() > input.data() + input.size())
      std::abort();
  }
  return 0;
}
