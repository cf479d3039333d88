#pragma once

#include <cctype>
#include <string_view>

namespace valtren {
namespace kestrune {

// Whether `text` (starting at an "&") begins "&name;", "&#digits;" or "&#xhex;".
inline bool startsCharacterReference(std::string_view text) {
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
  return i > first && i < text.size() && text[i] == ';';
}

}  // namespace kestrune
}  // namespace valtren
