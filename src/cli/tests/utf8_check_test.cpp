#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utf8_check.h"

namespace {

// Verdicts worked out by hand from the byte patterns of UTF-8: the offset is that of the first
// byte of the first sequence that is not UTF-8.
TEST(Utf8Check, FindsTheFirstByteThatStartsNoCharacter) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> at;
  } cases[] = {
      {"", {}},
      {"Die Datei.\r\n", {}},
      {std::string("a\0b", 3), {}},  // NUL is a character
      {"Gr\xc3\xb6\xc3\x9f!", {}},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", {}},  // € and an emoji
      {"\xef\xbb\xbfxyz", {}},                // a byte-order mark
      // The first and last code points of each length, and those beside the surrogates.
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {}},
      // Latin-1 text.
      {"Der Gru\xdf ist sch\xf6n.", 7},
      {"caf\xe9", 3},
      // A continuation byte without a lead.
      {"\x80", 0},
      {"ab\xbf", 2},
      {"\xc3\xa4\xa4", 2},
      // Cut sequences, at the end and before another character.
      {"x\xc3", 1},
      {"\xe2\x82", 0},
      {"\xf0\x9f\x98", 0},
      {"\xc3(", 0},
      {"\xe2\x82x", 0},
      {"\xf0\x9f\x98\n", 0},
      {"ok \xc3\xa4 then \xe4 end", 11},
      // Overlong forms.
      {"\xc0\xaf", 0},
      {"\xc1\xbf", 0},
      {"\xe0\x80\xaf", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xf0\x80\x80\xaf", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      // Surrogates: U+D800, U+DFFF and a pair encoded one half at a time.
      {"\xed\xa0\x80", 0},
      {"a\xed\xbf\xbf", 1},
      {"\xed\xa0\xbd\xed\xb8\x80", 0},
      // Past U+10FFFF, and bytes UTF-8 never uses.
      {"\xf4\x90\x80\x80", 0},
      {"\xf5\x80\x80\x80", 0},
      {"\xf8\x88\x80\x80\x80", 0},
      {"abc\xfe", 3},
      {"\xff", 0},
  };
  for (const Case& c : cases) {
    std::string hex;
    for (unsigned char b : c.bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15], hex += ' ';
    EXPECT_EQ(firstNonUtf8Byte(c.bytes.data(), c.bytes.size()), c.at) << hex;
  }
}

}  // namespace
