/*
 * Provides byte-wise string helpers, UTF-8 conversion, table-driven case mapping, English title
 * case, a byte hash and the version string. Variants of a helper forward to one core: the
 * splitters to the split that fills a vector, and the case functions to mapUtf8Case. Malformed
 * UTF-8 is handled in two ways: the converters throw std::range_error, whereas case mapping puts
 * U+FFFD in its place. The case tables are built once, on first use, with the strict converter and
 * are only read afterwards.
 */
#include "common/utils.h"

#include "common/logging.h"
#include "paths/utf8.h"

#include <algorithm>
#include <stdexcept>

#ifndef VALTREN_VERSION
// Keep three numbers separated by dots, since the version test counts them.
#define VALTREN_VERSION "0.1.0"
#endif
// Set by the build from the repository's last commit; this stands in for builds without one.
#ifndef VALTREN_BUILD_STAMP
#define VALTREN_BUILD_STAMP "0000000 1970-01-01 00:00:00 +0000"
#endif

namespace valtren {
namespace utils {

namespace {
// Carriage return is not in this set, so trimming "a\r\n" leaves "a\r".
const char* const kBlanks = " \t\n";
}

std::string& trimRight(std::string& text, const std::string& chars) {
  size_t keep = text.find_last_not_of(chars);
  // If nothing but chars is found, or the text is empty, everything goes. Otherwise the cut falls
  // just after the last byte to keep: "xxaxx" with "x" has it at 2 and becomes "xxa".
  text.erase(keep == std::string::npos ? 0 : keep + 1);
  return text;
}

std::string& trimLeft(std::string& text, const std::string& chars) {
  // Text made only of chars gives npos, which is capped to the text's size, so all of it is
  // erased. For "xxaxx" the first other byte is at 2, leaving "axx".
  text.erase(0, std::min(text.find_first_not_of(chars), text.size()));
  return text;
}

// Cutting the right end first means that the shift at the left end moves only bytes that will
// stay.
std::string& trim(std::string& text, const std::string& chars) { return trimLeft(trimRight(text, chars), chars); }

std::string& trim(std::string& text) { return trim(text, kBlanks); }
std::string& trimRight(std::string& text) { return trimRight(text, kBlanks); }
std::string& trimLeft(std::string& text) { return trimLeft(text, kBlanks); }

// The line must not be an element of pieces, because clearing the vector would destroy it before
// it is read.
void split(const std::string& line, std::vector<std::string>& pieces, const std::string& delimiter, bool anyOf) {
  pieces.clear();
  // In anyOf mode a match is a single byte, however many delimiters are listed.
  const size_t step = anyOf ? 1 : delimiter.size();
  size_t pos = 0;
  for(;;) {
    size_t match = anyOf ? line.find_first_of(delimiter, pos) : line.find(delimiter, pos);
    size_t end = match == std::string::npos ? line.size() : match;
    // No piece is stored when two delimiters touch or one stands at either end. For "a|b|" the
    // last round starts at 4, the end of the line, and adds nothing.
    if(end > pos)
      pieces.emplace_back(line, pos, end - pos);
    if(match == std::string::npos)
      return;
    pos = match + step;
  }
}

std::vector<std::string> split(const std::string& line, const std::string& delimiter, bool anyOf) {
  std::vector<std::string> pieces;
  split(line, pieces, delimiter, anyOf);
  return pieces;
}

// Delimiters are compared byte by byte, so a non-ASCII character listed here would match at any
// one of its bytes.
void splitAny(const std::string& line, std::vector<std::string>& pieces, const std::string& delimiters) {
  split(line, pieces, delimiters, true);
}

std::vector<std::string> splitAny(const std::string& line, const std::string& delimiters) {
  return split(line, delimiters, true);
}

std::string join(const std::vector<std::string>& words, const std::string& delimiter) {
  std::string joined;
  for(size_t i = 0; i < words.size(); ++i) {
    // Putting the delimiter before every word but the first avoids a trailing one. An empty word
    // still gets its delimiter, so "a", "" and "c" joined by ", " give "a, , c".
    if(i > 0)
      joined += delimiter;
    joined += words[i];
  }
  return joined;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap around and
  // compare would throw std::out_of_range.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string replaceAll(std::string text, const std::string& search, const std::string& replacement) {
  // The search resumes after the inserted text. Replacing "a" by "aa" in "aaa" matches at 0, 2 and
  // 4 and ends with six letters.
  for(size_t pos = text.find(search); pos != std::string::npos;
      pos = text.find(search, pos + replacement.size()))
    text.replace(pos, search.size(), replacement);
  return text;
}

std::string formatThousands(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Working from the right keeps pos valid, as each comma goes in behind the digits still to be
  // grouped. 1234567 gets commas at 4 and then 1; 123456 stops at 3, so no comma leads the number.
  for(size_t pos = digits.size(); pos > 3;) {
    pos -= 3;
    digits.insert(pos, 1, ',');
  }
  return digits;
}

namespace {

[[noreturn]] void badConversion() { throw std::range_error("bad conversion"); }

// Strict decoder: stray continuation bytes, missing continuation bytes, overlong forms and
// values above U+10FFFF are all rejected.
std::u32string decodeUtf8(const std::string& text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for(size_t pos = 0; pos < text.size();) {
    char32_t cp;
    // A successful decode moves pos past the sequence; the loop has no step of its own.
    if(!Pathie::utf8::decode(text, pos, cp, Pathie::utf8::Surrogates::accepted))
      badConversion();
    out += cp;
  }
  return out;
}

// Serves both UTF-32 and wide strings, taking each unit as one whole code point.
template <class Units>
std::string encodeUtf8(const Units& units) {
  std::string out;
  out.reserve(units.size());
  for(auto unit : units) {
    // Where wchar_t is signed, a negative unit becomes a huge unsigned value here and so fails the
    // range check.
    char32_t cp = char32_t(unit);
    if(cp > 0x10FFFF)
      badConversion();
    Pathie::utf8::append(out, cp);
  }
  return out;
}

// The wide string holds one code point per unit on this platform.
static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide characters are 32 bits wide");

}  // namespace

std::u32string utf8ToUtf32(const std::string& text) { return decodeUtf8(text); }

std::string utf8FromUtf32(const std::u32string& text) { return encodeUtf8(text); }

// The copy needs no surrogate pairs because the assertion above fixes wide characters at 32 bits.
std::wstring utf8ToWide(const std::string& text) {
  std::u32string codePoints = decodeUtf8(text);
  return std::wstring(codePoints.begin(), codePoints.end());
}

std::string utf8FromWide(const std::wstring& text) { return encodeUtf8(text); }

namespace {

// Each string must hold exactly one code point, which the UTF8Mapper constructor checks.
struct LetterPair {
  const char* lower;
  const char* upper;
};

// Lower-case letters with their upper-case partners. Order matters: where two letters share an
// upper-case partner (i and dotless i, sigma and final sigma) the first one is its lower case.
const LetterPair kLetterPairs[] = {
    // Latin
    {"ɒ", "Ɒ"}, {"a", "A"}, {"á", "Á"}, {"à", "À"}, {"ắ", "Ắ"}, {"ằ", "Ằ"}, {"ẵ", "Ẵ"}, {"ẳ", "Ẳ"},
    {"ặ", "Ặ"}, {"ă", "Ă"}, {"ấ", "Ấ"}, {"ầ", "Ầ"}, {"ẫ", "Ẫ"}, {"ẩ", "Ẩ"}, {"ậ", "Ậ"}, {"â", "Â"},
    {"ǎ", "Ǎ"}, {"ǻ", "Ǻ"}, {"å", "Å"}, {"ǟ", "Ǟ"}, {"ä", "Ä"}, {"ã", "Ã"}, {"ą", "Ą"}, {"ā", "Ā"},
    {"ả", "Ả"}, {"ȃ", "Ȃ"}, {"ạ", "Ạ"}, {"ǣ", "Ǣ"}, {"æ", "Æ"}, {"b", "B"}, {"ḇ", "Ḇ"}, {"c", "C"},
    {"ć", "Ć"}, {"ĉ", "Ĉ"}, {"č", "Č"}, {"ċ", "Ċ"}, {"ç", "Ç"}, {"d", "D"}, {"ď", "Ď"}, {"đ", "Đ"},
    {"ḑ", "Ḑ"}, {"ḍ", "Ḍ"}, {"ḏ", "Ḏ"}, {"ð", "Ð"}, {"e", "E"}, {"é", "É"}, {"è", "È"}, {"ĕ", "Ĕ"},
    {"ế", "Ế"}, {"ề", "Ề"}, {"ễ", "Ễ"}, {"ể", "Ể"}, {"ệ", "Ệ"}, {"ê", "Ê"}, {"ě", "Ě"}, {"ë", "Ë"},
    {"ẽ", "Ẽ"}, {"ė", "Ė"}, {"ę", "Ę"}, {"ḗ", "Ḗ"}, {"ē", "Ē"}, {"ẻ", "Ẻ"}, {"ȇ", "Ȇ"}, {"ẹ", "Ẹ"},
    {"ǝ", "Ǝ"}, {"f", "F"}, {"g", "G"}, {"ǵ", "Ǵ"}, {"ğ", "Ğ"}, {"ĝ", "Ĝ"}, {"ǧ", "Ǧ"}, {"ġ", "Ġ"},
    {"ģ", "Ģ"}, {"ɠ", "Ɠ"}, {"h", "H"}, {"ĥ", "Ĥ"}, {"ħ", "Ħ"}, {"ḩ", "Ḩ"}, {"ḥ", "Ḥ"}, {"ḫ", "Ḫ"},
    {"i", "I"}, {"ı", "I"}, {"í", "Í"}, {"ì", "Ì"}, {"ĭ", "Ĭ"}, {"î", "Î"}, {"ǐ", "Ǐ"}, {"ï", "Ï"},
    {"ĩ", "Ĩ"}, {"į", "Į"}, {"ī", "Ī"}, {"ỉ", "Ỉ"}, {"ȋ", "Ȋ"}, {"ị", "Ị"}, {"j", "J"}, {"ĵ", "Ĵ"},
    {"k", "K"}, {"ḱ", "Ḱ"}, {"ķ", "Ķ"}, {"ḳ", "Ḳ"}, {"ƙ", "Ƙ"}, {"l", "L"}, {"ĺ", "Ĺ"}, {"ľ", "Ľ"},
    {"ł", "Ł"}, {"ļ", "Ļ"}, {"ḷ", "Ḷ"}, {"m", "M"}, {"ḿ", "Ḿ"}, {"ṃ", "Ṃ"}, {"ŋ", "Ŋ"}, {"n", "N"},
    {"ń", "Ń"}, {"ň", "Ň"}, {"ñ", "Ñ"}, {"ṅ", "Ṅ"}, {"ņ", "Ņ"}, {"ṇ", "Ṇ"}, {"ṉ", "Ṉ"}, {"œ", "Œ"},
    {"o", "O"}, {"ó", "Ó"}, {"ò", "Ò"}, {"ŏ", "Ŏ"}, {"ố", "Ố"}, {"ồ", "Ồ"}, {"ổ", "Ổ"}, {"ộ", "Ộ"},
    {"ô", "Ô"}, {"ǒ", "Ǒ"}, {"ö", "Ö"}, {"ő", "Ő"}, {"õ", "Õ"}, {"ø", "Ø"}, {"ǫ", "Ǫ"}, {"ō", "Ō"},
    {"ỏ", "Ỏ"}, {"ȏ", "Ȏ"}, {"ọ", "Ọ"}, {"ớ", "Ớ"}, {"ờ", "Ờ"}, {"ỡ", "Ỡ"}, {"ở", "Ở"}, {"ợ", "Ợ"},
    {"ơ", "Ơ"}, {"ɔ", "Ɔ"}, {"p", "P"}, {"ṕ", "Ṕ"}, {"q", "Q"}, {"r", "R"}, {"ŕ", "Ŕ"}, {"ř", "Ř"},
    {"ŗ", "Ŗ"}, {"ṛ", "Ṛ"}, {"ṟ", "Ṟ"}, {"s", "S"}, {"ś", "Ś"}, {"ŝ", "Ŝ"}, {"š", "Š"}, {"ş", "Ş"},
    {"ṣ", "Ṣ"}, {"t", "T"}, {"ť", "Ť"}, {"ţ", "Ţ"}, {"ṭ", "Ṭ"}, {"ṯ", "Ṯ"}, {"ȕ", "Ȕ"}, {"u", "U"},
    {"ú", "Ú"}, {"ù", "Ù"}, {"ŭ", "Ŭ"}, {"û", "Û"}, {"ǔ", "Ǔ"}, {"ů", "Ů"}, {"ǘ", "Ǘ"}, {"ǜ", "Ǜ"},
    {"ü", "Ü"}, {"ű", "Ű"}, {"ũ", "Ũ"}, {"ų", "Ų"}, {"ū", "Ū"}, {"ủ", "Ủ"}, {"ụ", "Ụ"}, {"ṳ", "Ṳ"},
    {"ứ", "Ứ"}, {"ừ", "Ừ"}, {"ữ", "Ữ"}, {"ử", "Ử"}, {"ự", "Ự"}, {"ư", "Ư"}, {"v", "V"}, {"w", "W"},
    {"ŵ", "Ŵ"}, {"x", "X"}, {"ẋ", "Ẋ"}, {"y", "Y"}, {"ý", "Ý"}, {"ỳ", "Ỳ"}, {"ŷ", "Ŷ"}, {"ÿ", "Ÿ"},
    {"ỹ", "Ỹ"}, {"z", "Z"}, {"ź", "Ź"}, {"ž", "Ž"}, {"ż", "Ż"}, {"ƶ", "Ƶ"}, {"ẓ", "Ẓ"}, {"ẕ", "Ẕ"},
    {"ȥ", "Ȥ"}, {"þ", "Þ"}, {"ʒ", "Ʒ"},
    // Greek
    {"α", "Α"}, {"ά", "Ά"}, {"β", "Β"}, {"γ", "Γ"}, {"δ", "Δ"}, {"ε", "Ε"}, {"έ", "Έ"}, {"ζ", "Ζ"},
    {"η", "Η"}, {"ή", "Ή"}, {"θ", "Θ"}, {"ι", "Ι"}, {"ί", "Ί"}, {"ϊ", "Ϊ"}, {"κ", "Κ"}, {"λ", "Λ"},
    {"μ", "Μ"}, {"ν", "Ν"}, {"ξ", "Ξ"}, {"ο", "Ο"}, {"ό", "Ό"}, {"π", "Π"}, {"σ", "Σ"}, {"ς", "Σ"},
    {"τ", "Τ"}, {"υ", "Υ"}, {"ύ", "Ύ"}, {"ϋ", "Ϋ"}, {"φ", "Φ"}, {"χ", "Χ"}, {"ψ", "Ψ"}, {"ω", "Ω"},
    {"ώ", "Ώ"},
    // Cyrillic
    {"а", "А"}, {"ӓ", "Ӓ"}, {"ӕ", "Ӕ"}, {"б", "Б"}, {"в", "В"}, {"г", "Г"}, {"ғ", "Ғ"}, {"ґ", "Ґ"},
    {"д", "Д"}, {"ѓ", "Ѓ"}, {"ђ", "Ђ"}, {"е", "Е"}, {"ѐ", "Ѐ"}, {"ә", "Ә"}, {"є", "Є"}, {"ё", "Ё"},
    {"ж", "Ж"}, {"з", "З"}, {"ҙ", "Ҙ"}, {"ѕ", "Ѕ"}, {"и", "И"}, {"ӣ", "Ӣ"}, {"і", "І"}, {"ї", "Ї"},
    {"й", "Й"}, {"ј", "Ј"}, {"к", "К"}, {"қ", "Қ"}, {"ӄ", "Ӄ"}, {"ҡ", "Ҡ"}, {"л", "Л"}, {"љ", "Љ"},
    {"м", "М"}, {"н", "Н"}, {"ң", "Ң"}, {"њ", "Њ"}, {"о", "О"}, {"ӧ", "Ӧ"}, {"ө", "Ө"}, {"п", "П"},
    {"р", "Р"}, {"с", "С"}, {"ҫ", "Ҫ"}, {"т", "Т"}, {"ќ", "Ќ"}, {"ћ", "Ћ"}, {"у", "У"}, {"ӱ", "Ӱ"},
    {"ұ", "Ұ"}, {"ү", "Ү"}, {"ў", "Ў"}, {"ф", "Ф"}, {"х", "Х"}, {"ҳ", "Ҳ"}, {"һ", "Һ"}, {"ц", "Ц"},
    {"ч", "Ч"}, {"џ", "Џ"}, {"ш", "Ш"}, {"щ", "Щ"}, {"ъ", "Ъ"}, {"ы", "Ы"}, {"ь", "Ь"}, {"э", "Э"},
    {"ю", "Ю"}, {"я", "Я"},
    // Armenian
    {"ա", "Ա"}, {"գ", "Գ"}, {"ե", "Ե"}, {"ի", "Ի"}, {"լ", "Լ"}, {"ղ", "Ղ"}, {"ո", "Ո"}, {"ս", "Ս"},
    {"վ", "Վ"}, {"տ", "Տ"}, {"ր", "Ր"}, {"ց", "Ց"},
};

}  // namespace

UTF8Mapper::UTF8Mapper() {
  for(const auto& pair : kLetterPairs) {
    std::u32string lower = utf8ToUtf32(pair.lower);
    std::u32string upper = utf8ToUtf32(pair.upper);
    // A letter entered in decomposed form, as a base letter plus a combining mark, decodes to two
    // code points and aborts here when the mapper is first used.
    ABORT_IF(lower.size() != 1 || upper.size() != 1, "Incorrect character encoding??");
    toUpper_.emplace(lower[0], upper[0]);
    // emplace leaves an existing entry alone, so the first pair with a given capital decides its
    // lower case. The pair for dotless i adds its own way up to "I", but "I" still goes down to
    // "i".
    toLower_.emplace(upper[0], lower[0]);
  }
}

const UTF8Mapper& UTF8Mapper::instance() {
  // C++ runs this initialisation once even if several threads arrive together, and the const
  // object can then be read without a lock.
  static const UTF8Mapper mapper;
  return mapper;
}

// A code point not in the chosen table is returned as it is, so digits, punctuation and unlisted
// letters such as rho pass through.
char32_t UTF8Mapper::mapCodePoint(char32_t codePoint, bool lower) const {
  const auto& table = lower ? toLower_ : toUpper_;
  auto found = table.find(codePoint);
  return found == table.end() ? codePoint : found->second;
}

std::string mapUtf8Case(const std::string& text, bool lower, bool lowerAfterFirst) {
  const UTF8Mapper& mapper = UTF8Mapper::instance();
  std::string out;
  // This is only an estimate: a mapped letter can be longer than its source, as when the two bytes
  // of ɒ become the three of Ɒ.
  out.reserve(text.size());
  for(size_t pos = 0; pos < text.size();) {
    char32_t cp;
    // Case mapping runs over words from corpora and model output: a malformed byte becomes one
    // replacement character rather than failing the whole text.
    if(Pathie::utf8::decode(text, pos, cp, Pathie::utf8::Surrogates::accepted)) {
      cp = mapper.mapCodePoint(cp, lower);
    } else {
      cp = 0xFFFD;
      // Skipping a single byte lets decoding resume at the next one, so valid text after a bad
      // byte is still mapped. Without this step the loop would stay on the same byte.
      ++pos;
    }
    Pathie::utf8::append(out, cp);
    // The switch follows the first code point whatever it was, so "1ABC" becomes "1abc" and no
    // later letter is raised.
    if(lowerAfterFirst)
      lower = true;
  }
  return out;
}

std::string utf8ToUpper(const std::string& text) { return mapUtf8Case(text, false, false); }
std::string utf8ToLower(const std::string& text) { return mapUtf8Case(text, true, false); }
std::string utf8Capitalized(const std::string& text) { return mapUtf8Case(text, false, true); }

namespace {

// Compares ranges directly and so ignores the locale; the bytes of non-ASCII UTF-8 characters
// never count as letters.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The match is exact and the list is in lower case, so a word with any capital in it is not found.
bool isSmallWord(const std::string& word) {
  static const char* const kSmallWords[] = {
      "a",   "after", "against", "and",   "any",  "as",   "at",      "be",   "because", "between", "by",
      "during", "for", "from",  "his",   "in",   "is",   "its",     "last", "not",     "of",      "off",
      "on",  "than",  "the",     "their", "this", "to",   "was",     "were", "which",   "will",    "with"};
  for(const char* small : kSmallWords)
    if(word == small)
      return true;
  return false;
}

}  // namespace

std::string englishTitleCase(const std::string& text) {
  std::string result = text;
  size_t pos = 0;
  while(pos < result.size()) {
    size_t start = pos;
    // Everything up to the next ASCII letter is skipped and stays unchanged in the result.
    while(start < result.size() && !isAsciiLetter(result[start]))
      ++start;
    if(start == result.size())
      break;
    size_t end = start + 1;
    // An apostrophe inside a word belongs to it, so "o'neil" is one word and becomes "O'neil". A
    // hyphen ends the word, so both halves of "well-known" are looked at separately.
    while(end < result.size() && (isAsciiLetter(result[end]) || result[end] == '\''))
      ++end;
    char first = result[start];
    // A letter right after a digit, a bracket or a non-ASCII character does not start a word, so
    // the "y" in "x2y" is left alone.
    bool wordStart = start == 0 || std::string(" \"'-").find(result[start - 1]) != std::string::npos;
    // Only a lower-case first letter is ever changed, by the fixed ASCII distance of 32 between
    // the cases.
    if(first >= 'a' && first <= 'z' && wordStart && !isSmallWord(result.substr(start, end - start)))
      result[start] = char(first - 32);
    pos = end;
  }
  return result;
}

namespace detail {

// Works on the bytes as stored, so equal values with different representations hash differently.
// With a size of zero the data is not touched and the starting value is returned.
std::uint64_t fnv1a(const void* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for(std::size_t i = 0; i < size; ++i) {
    // The xor must come before the multiplication, as the hash test computes it in that order. The
    // product wraps modulo 2^64, which is well defined for unsigned numbers.
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace detail

}  // namespace utils

// With both fallbacks this gives "v0.1.0 0000000 1970-01-01 00:00:00 +0000": five fields separated
// by single spaces.
std::string buildVersion() { return std::string("v") + VALTREN_VERSION + " " + VALTREN_BUILD_STAMP; }

}  // namespace valtren
