#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace valtren {
namespace kestrune {

// The length of the "&name;", "&#digits;" or "&#xhex;" that `text` (starting at an "&") begins
// with, or 0.
inline std::size_t characterReferenceLength(std::string_view text) {
  std::size_t i = 1;
  bool hex = false;
  if(i < text.size() && text[i] == '#') {
    ++i;
    hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if(hex)
      ++i;
  }
  const bool numeric = i > 1;
  const std::size_t first = i;
  while(i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = numeric ? (hex ? std::isxdigit(c) : std::isdigit(c)) : std::isalnum(c);
    if(!ok)
      break;
    ++i;
  }
  return i > first && i < text.size() && text[i] == ';' ? i + 1 : 0;
}

inline bool startsCharacterReference(std::string_view text) { return characterReferenceLength(text) != 0; }

}  // namespace kestrune
}  // namespace valtren
