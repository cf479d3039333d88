// Extracts arbitrary markup: it is refused or gives spans that tile the plain text in order.

#include "html.h"

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ThrowOnAbort throwing;
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    valtren::kestrune::HTML html(text, true);
    const auto& spans = html.spans();
    if(spans.size() < 2 || spans.front().begin != 0 || spans.back().end != text.size() || !spans.back().tags.empty())
      std::abort();
    std::size_t last = 0;
    for(const auto& s : spans) {
      if(s.begin < last || s.end < s.begin || s.end > text.size())
        std::abort();
      if(s.begin < s.end)
        last = s.end;  // text spans never overlap
    }
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
