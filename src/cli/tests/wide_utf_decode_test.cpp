/*
 * Tests the decoding of UTF-16 and UTF-32 in two steps: recognising the form from a byte-order
 * mark, and reading a single code point from the front of a buffer. Both tests are tables of raw
 * bytes, held in strings whose size, not a terminator, marks their end, since zero bytes are part
 * of the data.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wide_utf_decode.h"

namespace {

// Bytes of a literal, NULs included.
template <std::size_t N> std::string bytes(const char (&text)[N]) { return std::string(text, N - 1); }

// The pointer borrows the string's storage, so the string must outlive its use.
const unsigned char* data(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// FF FE opens the marks of both little-endian forms, so the longer one has to win: FF FE 00 00 is
// UTF-32, while FF FE 61 00 is UTF-16 followed by "a". A lone FF is too short for any mark.
TEST(WideUtfDecode, FormsFromTheirByteOrderMarks) {
  const struct {
    std::string bytes;
    std::optional<WideForm> form;
  } cases[] = {
      {bytes("\xff\xfe"), WideForm::Utf16Le},
      {bytes("\xff\xfe\x61\0"), WideForm::Utf16Le},
      {bytes("\xfe\xff\0a"), WideForm::Utf16Be},
      {bytes("\xff\xfe\0\0"), WideForm::Utf32Le},
      {bytes("\0\0\xfe\xff"), WideForm::Utf32Be},
      {bytes(""), std::nullopt},
      {bytes("\xff"), std::nullopt},
      {bytes("\xef\xbb\xbf\x61"), std::nullopt},
      {bytes("\0\0\xff\xfe"), std::nullopt},
      {bytes("\0\xfe\xff\0"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wideFormOfMark(data(c.bytes), c.bytes.size()), c.form) << c.bytes.size();
}

// Code points and surrogate pairs worked out by hand: U+1F600 is D83D DE00, U+10000 is D800
// DC00, U+10FFFF is DBFF DFFF.
TEST(WideUtfDecode, ReadsOneCodePointOrSaysWhatIsWrongWithIt) {
  using K = WideCodePoint;
  const struct Case {
    WideForm form;
    std::string bytes;
    // Whether further bytes may follow the buffer. It decides what an incomplete sequence means:
    // 3D D8 00 in UTF-16LE is NeedMore when more can come, but a lone high surrogate at the end of
    // the input.
    bool more;
    WideCodePoint::Kind kind;
    // For malformed input this is the offending unit, such as 0xD83D or 0x110000; for a cut unit
    // it is the first leftover byte, and for NeedMore it is 0.
    char32_t value;
    // Bytes taken by a code point, or the number of leftover bytes in a cut unit ("abc" in UTF-32
    // gives 3). It is 0 for the other kinds.
    std::size_t length;
  } cases[] = {
      {WideForm::Utf16Le, bytes("a\0"), false, K::CodePoint, 'a', 2},
      {WideForm::Utf16Be, bytes("\0a"), false, K::CodePoint, 'a', 2},
      {WideForm::Utf16Le, bytes("\xac\x20\x62\0"), true, K::CodePoint, 0x20AC, 2},
      {WideForm::Utf16Be, bytes("\xd7\xff"), false, K::CodePoint, 0xD7FF, 2},
      {WideForm::Utf16Be, bytes("\xe0\x00"), false, K::CodePoint, 0xE000, 2},
      {WideForm::Utf16Le, bytes("\x3d\xd8\x00\xde"), false, K::CodePoint, 0x1F600, 4},
      {WideForm::Utf16Be, bytes("\xd8\x00\xdc\x00"), false, K::CodePoint, 0x10000, 4},
      {WideForm::Utf16Be, bytes("\xdb\xff\xdf\xff"), false, K::CodePoint, 0x10FFFF, 4},
      // A high surrogate followed by something else, by another high one, or by the end.
      {WideForm::Utf16Le, bytes("\x3d\xd8\x61\0"), false, K::LoneHighSurrogate, 0xD83D, 0},
      {WideForm::Utf16Le, bytes("\x3d\xd8\x3d\xd8\x00\xde"), false, K::LoneHighSurrogate, 0xD83D, 0},
      {WideForm::Utf16Be, bytes("\xdb\xff"), false, K::LoneHighSurrogate, 0xDBFF, 0},
      {WideForm::Utf16Le, bytes("\x3d\xd8\x00"), false, K::LoneHighSurrogate, 0xD83D, 0},
      {WideForm::Utf16Le, bytes("\x3d\xd8"), true, K::NeedMore, 0, 0},
      {WideForm::Utf16Le, bytes("\x3d\xd8\x00"), true, K::NeedMore, 0, 0},
      {WideForm::Utf16Le, bytes("\x00\xdc"), false, K::LoneLowSurrogate, 0xDC00, 0},
      {WideForm::Utf16Be, bytes("\xdf\xff\0\x61"), true, K::LoneLowSurrogate, 0xDFFF, 0},
      {WideForm::Utf16Le, bytes("a"), false, K::CutUnit, 'a', 1},
      {WideForm::Utf16Be, bytes("a"), true, K::NeedMore, 0, 0},
      {WideForm::Utf32Le, bytes("a\0\0\0"), false, K::CodePoint, 'a', 4},
      {WideForm::Utf32Le, bytes("\x00\xf6\x01\x00"), false, K::CodePoint, 0x1F600, 4},
      {WideForm::Utf32Be, bytes("\x00\x10\xff\xff"), false, K::CodePoint, 0x10FFFF, 4},
      {WideForm::Utf32Be, bytes("\x00\x00\xd7\xff"), false, K::CodePoint, 0xD7FF, 4},
      {WideForm::Utf32Be, bytes("\x00\x11\x00\x00"), false, K::PastMaximum, 0x110000, 0},
      {WideForm::Utf32Le, bytes("\xff\xff\xff\xff"), true, K::PastMaximum, 0xFFFFFFFF, 0},
      {WideForm::Utf32Be, bytes("\x00\x00\xd8\x00"), false, K::Surrogate, 0xD800, 0},
      {WideForm::Utf32Le, bytes("\xff\xdf\x00\x00"), false, K::Surrogate, 0xDFFF, 0},
      {WideForm::Utf32Le, bytes("abc"), false, K::CutUnit, 'a', 3},
      {WideForm::Utf32Be, bytes("\x00"), false, K::CutUnit, 0, 1},
      {WideForm::Utf32Le, bytes("abc"), true, K::NeedMore, 0, 0},
  };
  for (const Case& c : cases) {
    std::string hex;
    // The bytes are read as unsigned char so that values from 0x80 up give valid indexes into the
    // digits: 0xAC becomes "ac ".
    for (unsigned char b : c.bytes) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15], hex += ' ';
    // Names the row in each failure below, as the expectations carry no message of their own.
    SCOPED_TRACE(std::string(wideFormName(c.form)) + " " + hex + (c.more ? "and more" : "and the end"));
    // For the bytes 3D D8 00 DE in UTF-16LE the units are D83D and DE00, giving 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600 with length 4.
    const WideCodePoint got = readWideCodePoint(c.form, data(c.bytes), c.bytes.size(), c.more);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(std::uint32_t(got.value), std::uint32_t(c.value));
    EXPECT_EQ(got.length, c.length);
  }
}

}  // namespace
