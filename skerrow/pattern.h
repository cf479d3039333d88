#pragma once

// A PCRE2 pattern compiled once (and JIT-compiled where the library can), and the per-thread match
// block it fills. Views handed in and out point into the caller's text.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skerrow {

class MatchScratch;

class Pattern {
public:
  Pattern(const char* pattern, std::uint32_t compileOptions);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Anchored match at the start of `view`; on success the view is advanced past the match.
  int consume(std::string_view& view, MatchScratch& scratch) const;
  // Match with the given options; the subject is exactly `view`.
  int match(std::string_view view, MatchScratch& scratch, std::uint32_t matchOptions) const;

  const pcre2_code* code() const { return code_; }

private:
  std::string pattern_;
  std::size_t errorOffset_ = 0;
  int errorCode_ = 0;
  pcre2_code* code_ = nullptr;
};

class MatchScratch {
public:
  explicit MatchScratch(const Pattern& pattern);
  ~MatchScratch();
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

  // The text of capture group `i` of the last successful match, or the empty view when the
  // group did not take part.
  std::string_view group(int i) const;
  // Offset of the whole match's end within the subject.
  std::size_t matchEnd() const;
  pcre2_match_data* data() const { return data_; }

private:
  friend class Pattern;
  pcre2_match_data* data_;
  const char* subject_ = nullptr;
  int result_ = 0;
};

// Matching uses the JIT code when this is on (the default) and PCRE2's interpreter otherwise.
// Meant for comparing the two; the compiled code is the same either way.
void setJitEnabled(bool enabled);
bool jitEnabled();
// Whether this PCRE2 build has a JIT for the processor at all.
bool jitAvailable();

}  // namespace skerrow
