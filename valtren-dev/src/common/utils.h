#pragma once

// Helpers on UTF-8 byte strings: trimming, splitting, joining, replacing, digit grouping,
// conversions to code points and wide strings, case mapping and hash combining.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace valtren {
namespace utils {

// Remove every leading and trailing byte that occurs in `chars`, in place.
std::string& trim(std::string& text, const std::string& chars);
std::string& trim(std::string& text);  // " \t\n"
std::string& trimRight(std::string& text, const std::string& chars);
std::string& trimRight(std::string& text);
std::string& trimLeft(std::string& text, const std::string& chars);
std::string& trimLeft(std::string& text);

// Pieces between delimiters, empty pieces dropped. With `anyOf` every byte of `delimiter`
// separates, otherwise the whole (non-empty) delimiter does. The first form clears `pieces`.
void split(const std::string& line,
           std::vector<std::string>& pieces,
           const std::string& delimiter = " ",
           bool anyOf = false);
std::vector<std::string> split(const std::string& line, const std::string& delimiter = " ", bool anyOf = false);
void splitAny(const std::string& line, std::vector<std::string>& pieces, const std::string& delimiters = " ");
std::vector<std::string> splitAny(const std::string& line, const std::string& delimiters = " ");

std::string join(const std::vector<std::string>& words, const std::string& delimiter = " ");

bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

// Scans left to right and resumes after each inserted replacement; `search` must not be empty.
std::string replaceAll(std::string text, const std::string& search, const std::string& replacement);

// 1234567 -> "1,234,567".
std::string formatThousands(std::uint64_t number);

// Malformed UTF-8 or a code point above U+10FFFF throws std::range_error("bad conversion").
std::u32string utf8ToUtf32(const std::string& text);
std::string utf8FromUtf32(const std::u32string& text);
std::wstring utf8ToWide(const std::string& text);
std::string utf8FromWide(const std::wstring& text);

// Case mapping over a fixed table of letter pairs; letters outside it never change.
class UTF8Mapper {
public:
  static const UTF8Mapper& instance();
  char32_t mapCodePoint(char32_t codePoint, bool lower) const;

  UTF8Mapper(const UTF8Mapper&) = delete;
  UTF8Mapper& operator=(const UTF8Mapper&) = delete;

private:
  UTF8Mapper();
  std::map<char32_t, char32_t> toUpper_;
  std::map<char32_t, char32_t> toLower_;
};

// With `lowerAfterFirst` every code point after the first is lower-cased.
std::string mapUtf8Case(const std::string& text, bool lower, bool lowerAfterFirst);
std::string utf8ToUpper(const std::string& text);
std::string utf8ToLower(const std::string& text);
std::string utf8Capitalized(const std::string& text);

// Upper-cases the first ASCII letter of every word except English small words.
std::string englishTitleCase(const std::string& text);

namespace detail {
std::uint64_t fnv1a(const void* data, std::size_t size);
}

// Folds the FNV-1a hash of the value's bytes into `seed`.
template <class T>
void hashCombine(std::size_t& seed, const T& value) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "the hash is 64 bits wide");
  static_assert(std::is_trivially_copyable<T>::value, "only plain values hash by their bytes");
  std::uint64_t h = detail::fnv1a(&value, sizeof(T));
  seed ^= h + std::uint64_t(0x9e3779b9) + (seed << 6) + (seed >> 2);
}

}  // namespace utils

// "v<major>.<minor>.<patch> <commit> <date> <time> <utc offset>".
std::string buildVersion();

}  // namespace valtren
