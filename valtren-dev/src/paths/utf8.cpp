/*
 * Decodes and encodes single UTF-8 sequences by their bit patterns, writing the caller's position
 * and code point only once a sequence has passed the checks.
 */
#include "paths/utf8.h"

namespace Pathie {
namespace utf8 {

bool decode(const std::string& text, std::size_t& pos, char32_t& cp, Surrogates surrogates) {
  // Requires `pos` to be below the text's size.
  unsigned char lead = text[pos];
  if(lead < 0x80) {
    cp = lead;
    ++pos;
    return true;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if((lead & 0xE0) == 0xC0)
    length = 2, value = lead & 0x1F, minimum = 0x80;
  else if((lead & 0xF0) == 0xE0)
    length = 3, value = lead & 0x0F, minimum = 0x800;
  else if((lead & 0xF8) == 0xF0)
    length = 4, value = lead & 0x07, minimum = 0x10000;
  else
    return false;
  // A sequence cut off by the end of the text fails before its missing bytes are read.
  if(text.size() - pos < length)
    return false;
  for(std::size_t i = 1; i < length; ++i) {
    unsigned char next = text[pos + i];
    if((next & 0xC0) != 0x80)
      return false;
    value = (value << 6) | (next & 0x3F);
  }
  // C0 80 yields 0, below the two-byte minimum 0x80; F5 80 80 80 yields 0x140000, above the
  // maximum.
  if(value < minimum || value > 0x10FFFF)
    return false;
  if(surrogates == Surrogates::rejected && value >= 0xD800 && value <= 0xDFFF)
    return false;
  cp = value;
  pos += length;
  return true;
}

void append(std::string& out, char32_t cp) {
  // U+20AC takes the three-byte branch and becomes E2 82 AC.
  if(cp < 0x80) {
    out += char(cp);
  } else if(cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if(cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace utf8
}  // namespace Pathie
