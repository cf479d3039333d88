#pragma once

#include <cstddef>
#include <optional>

// UTF-16 and UTF-32, in the byte order a byte-order mark gives, decoded strictly: a surrogate
// without its other half, a UTF-32 value that is a surrogate or past U+10FFFF, and bytes too few
// for a whole unit at the end are faults, never replaced.
enum class WideForm { Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// The form whose byte-order mark `bytes` start with; none for any other start, a UTF-8 mark
// included. FF FE 00 00 is UTF-32LE, so four bytes are needed unless the input is shorter.
std::optional<WideForm> wideFormOfMark(const unsigned char* bytes, std::size_t size);

// Bytes per code unit, which is also the length of the form's mark.
std::size_t unitBytes(WideForm form);

// "UTF-16LE" and so on.
const char* wideFormName(WideForm form);

struct WideCodePoint {
  enum Kind {
    CodePoint,
    NeedMore,           // the bytes end inside a unit or a surrogate pair, and more may follow
    LoneHighSurrogate,  // UTF-16: not followed by a low one
    LoneLowSurrogate,   // UTF-16: not preceded by a high one
    Surrogate,          // UTF-32: a surrogate value
    PastMaximum,        // UTF-32: past U+10FFFF
    CutUnit,            // the input ends inside a unit
  };
  Kind kind = NeedMore;
  char32_t value = 0;      // the code point; the unit at fault; the first byte of a cut unit
  std::size_t length = 0;  // bytes of the code point; of a cut unit
};

// The code point that `bytes` start with; `more` says whether further bytes may follow them.
WideCodePoint readWideCodePoint(WideForm form, const unsigned char* bytes, std::size_t size, bool more);
