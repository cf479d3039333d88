#pragma once

// One UTF-8 sequence at a time, for the converters that differ only in what they do with a
// malformed one (replace it, or refuse the whole text).

#include <cstddef>
#include <string>

namespace Pathie {
namespace utf8 {

// Whether a sequence that encodes a UTF-16 surrogate (U+D800..U+DFFF) counts as well formed.
enum class Surrogates { accepted, rejected };

// Reads the sequence that starts at `pos`. A well-formed one (shortest form, at most U+10FFFF)
// is stored in `cp` and skipped; otherwise the result is false and `pos` is left where it was.
bool decode(const std::string& text, std::size_t& pos, char32_t& cp, Surrogates surrogates);

// Appends `cp`, which is at most U+10FFFF.
void append(std::string& out, char32_t cp);

}  // namespace utf8
}  // namespace Pathie
