#include "patterns.h"

namespace skerrow {
namespace patterns {

// Function-local statics: compiled once, safely against concurrent first use, kept to the end.
#define SKERROW_PATTERN(name, text, options)     \
  const Pattern& name() {                        \
    static const Pattern pattern(text, options); \
    return pattern;                              \
  }

SKERROW_PATTERN(leadingSpace, "\\s*", PCRE2_UTF | PCRE2_DOTALL)
// Curly quotes U+2019 and U+201D sit in both closing classes.
SKERROW_PATTERN(candidate,
                "\\s*[^.?!]*?(\\p{Xan}*)([.?!]++)"
                "(['\")\\]\xE2\x80\x99\xE2\x80\x9D\\p{Pf}]*(?:\\[[\\p{Nd}]+[\\p{Nd},\\s]*[\\p{Nd}]\\])?"
                "['\")\\]\xE2\x80\x99\xE2\x80\x9D\\p{Pf}]*)"
                "(\\s*)(?=([^\\s\\p{L}\\p{N}\\p{M}\\p{S}]*)\\s*([\\p{L}\\p{M}\\p{N}]*))",
                PCRE2_UTF | PCRE2_DOTALL)
SKERROW_PATTERN(lowerCase, "\\p{M}*\\p{Ll}", PCRE2_UTF | PCRE2_NO_UTF_CHECK)
SKERROW_PATTERN(upperCase, "\\p{M}*[\\p{Lu}\\p{Lt}]", PCRE2_UTF | PCRE2_NO_UTF_CHECK)
SKERROW_PATTERN(digit, "[\\p{Nd}\\p{Nl}]", PCRE2_UTF | PCRE2_NO_UTF_CHECK)
SKERROW_PATTERN(trailingSpace, "(.*[^\\s])\\s*", PCRE2_DOTALL)
SKERROW_PATTERN(lastToken, ".*\\s([^\\s]*)", PCRE2_DOTALL)
SKERROW_PATTERN(prefixLine, "([^#\\s]*)\\s*(?:(#\\s*NUMERIC_ONLY\\s*#))?", PCRE2_UTF)
SKERROW_PATTERN(anyText, ".*", PCRE2_UTF)

#undef SKERROW_PATTERN

ThreadScratch& threadScratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

}  // namespace patterns
}  // namespace skerrow
