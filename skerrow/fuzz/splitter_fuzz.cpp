// Splits arbitrary bytes in every layout with a small prefix table (the first line of the input
// is taken as a prefix line); every sentence must lie inside the input and the reader must end.

#include "sentence_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  skerrow::Splitter splitter;
  splitter.addPrefixLine("Dr");
  splitter.addPrefixLine("No #NUMERIC_ONLY#");
  splitter.addPrefixLine(std::string_view(text).substr(0, text.find('\n')));
  for(auto mode : {skerrow::SplitMode::OneSentencePerLine, skerrow::SplitMode::OneParagraphPerLine,
                   skerrow::SplitMode::WrappedText}) {
    skerrow::SentenceReader reader(text, splitter, mode);
    std::string_view s;
    std::size_t count = 0;
    const char* last = text.data();
    while(reader.next(s)) {
      if(s.data()) {
        if(s.data() < last || s.data() + s.size() > text.data() + text.size())
          std::abort();
        last = s.data() + s.size();
      }
      if(++count > 2 * size + 2)
        std::abort();  // every call must make progress
    }
    if(reader.next(s))
      std::abort();
  }
  return 0;
}
