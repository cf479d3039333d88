#pragma once

#include "sentence_reader.h"

#include <string>
#include <string_view>
#include <vector>

namespace skerrow {
namespace testing {

// The paragraph marker (a view with no pointer) shows as "<P>"; an empty sentence as "".
inline std::vector<std::string> split(std::string_view text, const Splitter& splitter, SplitMode mode) {
  SentenceReader reader(text, splitter, mode);
  std::vector<std::string> out;
  std::string_view s;
  while(reader.next(s)) {
    if(s.data() == nullptr) {
      out.push_back("<P>");
      continue;
    }
    // Every sentence lies inside the text.
    EXPECT_GE(s.data(), text.data());
    EXPECT_LE(s.data() + s.size(), text.data() + text.size());
    out.emplace_back(s);
  }
  EXPECT_FALSE(reader.next(s)) << "a finished reader stays finished";
  return out;
}

}  // namespace testing
}  // namespace skerrow
