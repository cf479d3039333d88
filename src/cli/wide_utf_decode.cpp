/*
 * Recognises a byte-order mark and decodes UTF-16 or UTF-32 one code point per call.
 * wideFormOfMark picks the form, unitBytes gives the unit width, and readWideCodePoint reads from
 * the given position and reports how many bytes the code point took. Nothing is kept between
 * calls, so after NeedMore the same bytes have to be passed again with more behind them.
 */
#include "wide_utf_decode.h"

namespace {
bool bigEndian(WideForm form) { return form == WideForm::Utf16Be || form == WideForm::Utf32Be; }

char32_t unitAt(WideForm form, const unsigned char* bytes) {
  const std::size_t width = unitBytes(form);
  char32_t unit = 0;
  // Folds the bytes in from most to least significant: 3D D8 in UTF-16LE is read at index 1, then
  // 0, and gives 0xD83D.
  for (std::size_t k = 0; k < width; ++k) unit = unit << 8 | bytes[bigEndian(form) ? k : width - 1 - k];
  return unit;
}

bool isHigh(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
}  // namespace

std::optional<WideForm> wideFormOfMark(const unsigned char* b, std::size_t size) {
  if (size >= 4 && b[0] == 0x00 && b[1] == 0x00 && b[2] == 0xFE && b[3] == 0xFF) return WideForm::Utf32Be;
  // Has to precede the UTF-16LE test, since FF FE also starts this mark.
  if (size >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0x00 && b[3] == 0x00) return WideForm::Utf32Le;
  if (size >= 2 && b[0] == 0xFE && b[1] == 0xFF) return WideForm::Utf16Be;
  if (size >= 2 && b[0] == 0xFF && b[1] == 0xFE) return WideForm::Utf16Le;
  return std::nullopt;
}

std::size_t unitBytes(WideForm form) { return form == WideForm::Utf16Le || form == WideForm::Utf16Be ? 2 : 4; }

const char* wideFormName(WideForm form) {
  switch (form) {
    case WideForm::Utf16Le: return "UTF-16LE";
    case WideForm::Utf16Be: return "UTF-16BE";
    case WideForm::Utf32Le: return "UTF-32LE";
    case WideForm::Utf32Be: return "UTF-32BE";
  }
  return "";
}

WideCodePoint readWideCodePoint(WideForm form, const unsigned char* bytes, std::size_t size, bool more) {
  const std::size_t width = unitBytes(form);
  if (size < width) {
    if (more) return {};
    // An empty input with nothing to follow also ends here, with value and length 0.
    return {WideCodePoint::CutUnit, size > 0 ? char32_t(bytes[0]) : 0, size};
  }
  const char32_t unit = unitAt(form, bytes);
  if (width == 4) {
    if (unit > 0x10FFFF) return {WideCodePoint::PastMaximum, unit, 0};
    if (isHigh(unit) || isLow(unit)) return {WideCodePoint::Surrogate, unit, 0};
    return {WideCodePoint::CodePoint, unit, 4};
  }
  if (isLow(unit)) return {WideCodePoint::LoneLowSurrogate, unit, 0};
  if (!isHigh(unit)) return {WideCodePoint::CodePoint, unit, 2};
  if (size < 4) {
    if (more) return {};
    return {WideCodePoint::LoneHighSurrogate, unit, 0};
  }
  const char32_t low = unitAt(form, bytes + 2);
  if (!isLow(low)) return {WideCodePoint::LoneHighSurrogate, unit, 0};
  // Each half carries ten bits above its base: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  return {WideCodePoint::CodePoint, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 4};
}
