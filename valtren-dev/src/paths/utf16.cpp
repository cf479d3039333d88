/*
 * Converts strings between UTF-8 and UTF-16, turning each malformed byte or unpaired surrogate
 * into U+FFFD instead of reporting an error.
 */
#include "paths/path.h"
#include "paths/utf8.h"

namespace Pathie {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`, advancing it; a malformed sequence yields U+FFFD and
// consumes one byte.
char32_t decodeOrReplace(const std::string& text, size_t& pos) {
  char32_t cp;
  if(utf8::decode(text, pos, cp, utf8::Surrogates::rejected))
    return cp;
  ++pos;
  return kReplacement;
}

}  // namespace

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  // One unit per byte is the upper bound: four bytes become two units, and a bad byte becomes one.
  out.reserve(text.size());
  for(size_t pos = 0; pos < text.size();) {
    char32_t cp = decodeOrReplace(text, pos);
    if(cp < 0x10000) {
      out += char16_t(cp);
    } else {
      // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for(size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // The length test must precede the reads of the next unit.
    if(unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if(unit >= 0xD800 && unit <= 0xDFFF) {
      utf8::append(out, kReplacement);
    } else {
      utf8::append(out, unit);
    }
  }
  return out;
}

}  // namespace Pathie
