#pragma once

#include <cstddef>
#include <optional>

// Where `bytes` stop being UTF-8: the offset of the first byte of the first sequence that is not
// a whole, shortest-form encoding of a code point up to U+10FFFF other than a surrogate (so a stray
// continuation byte, a cut or overlong sequence, an encoded surrogate, or a byte that UTF-8 never
// uses, such as a Latin-1 letter); none when all of them are UTF-8.
std::optional<std::size_t> firstNonUtf8Byte(const char* bytes, std::size_t size);
