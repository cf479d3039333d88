// The finder matches each candidate from the word before its first mark instead of from the
// start of the rest. This checks that shortcut against the straightforward form, which runs
// the candidate pattern from the start of the rest, on random paragraphs.

#include "patterns.h"
#include "splitter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace skerrow {
namespace {

// Repeats the decisions of Splitter::nextSentence but leaves rest uncut before each candidate
// match. A change to those decisions has to be made here as well, or the comparison fails for
// reasons unrelated to the shortcut.
std::vector<std::string> straightforwardSplit(const Splitter& splitter, std::string_view rest) {
  using namespace patterns;
  MatchScratch ws(leadingSpace()), m(candidate()), trailing(trailingSpace()), lower(lowerCase()), upper(upperCase()),
      dig(digit());
  std::vector<std::string> out;
  while(!rest.empty()) {
    leadingSpace().consume(rest, ws);
    const char* start = rest.data();
    const char* end = rest.data() + rest.size();
    for(;;) {
      // Taken anew for each candidate, while start stays at the sentence's beginning. In "word
      // [...]" the dots sit at offset 6 and can count as bracketed; in a rest that begins with
      // "[...]" they sit at offset 1 and cannot.
      const char* matchStart = rest.data();
      if(candidate().consume(rest, m) <= 0) {
        std::string_view s(start, end - start);
        if(trailingSpace().match(s, trailing, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK) > 0)
          s = trailing.group(1);
        out.emplace_back(s);
        rest = {};
        break;
      }
      std::string_view word = m.group(1), marks = m.group(2), closing = m.group(3), space = m.group(4), next = m.group(6);
      bool ends;
      // A mark with no space after it never ends a sentence here. For "Word." the next round finds
      // no candidate, and the tail from start is emitted whole.
      if(space.empty())
        ends = false;
      else if(lowerCase().match(next, lower, PCRE2_ANCHORED) > 0)
        ends = false;
      else if(upperCase().match(next, upper, PCRE2_ANCHORED) > 0)
        ends = marks != "." || splitter.prefixClass(word) == PrefixClass::None;
      else if(digit().match(next, dig, PCRE2_ANCHORED) > 0)
        ends = marks != "." || splitter.prefixClass(word) != PrefixClass::NumericOnly;
      else
        ends = !(marks == "..." && marks.data() >= matchStart + 2 && closing == "]" && marks.data()[-1] == '[');
      if(ends) {
        // consume has already moved rest past the white space, so only the sentence has to be cut
        // before it.
        out.emplace_back(start, space.data() - start);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> finderSplit(const Splitter& splitter, std::string_view rest) {
  std::vector<std::string> out;
  while(!rest.empty())
    out.emplace_back(splitter.nextSentence(rest));
  return out;
}

TEST(SentenceFinder, ShortcutAgreesWithTheStraightforwardMatch) {
  Splitter splitter;
  // No key holds an inner dot. The finder's extra lookup of dotted forms therefore finds nothing,
  // and the reference can do without it.
  splitter.loadPrefixText("Dr\nNo #NUMERIC_ONLY#\ne\n\xC3\x89mile\n");
  // Each piece is a complete UTF-8 sequence or several, so every random join is valid UTF-8.
  const char* pieces[] = {"Dr", "No", "word", "Word", "3", "14", "e", "g", ".", "...", "?", "!", "?!", " ", "  ", "\n",
                          "\t", "\"", "'", "\xE2\x80\x9D", "\xE2\x80\x99", ")", "]", "[", "[12]", "[3, 4]", "[...]",
                          "\xC2\xAB", "\xC2\xBB", "\xC2\xBF", "\xC3\x89mile", "\xC3\xA9t\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC",
                          "\xD0\xBA\xD0\xBE\xD0\xBD", "\xD0\x9D\xD0\xB0", "\xC2\xA9", "-", ",", "\xC7\x85", "x\xCC\x81",
                          "\xE3\x80\x82", "_", "a1b2"};
  const std::size_t count = sizeof(pieces) / sizeof(pieces[0]);
  // The fixed seed makes a failing paragraph come up again on the next run.
  std::mt19937 rng(7);
  for(int round = 0; round < 3000; ++round) {
    std::string paragraph;
    std::size_t n = 1 + rng() % 30;
    for(std::size_t i = 0; i < n; ++i)
      paragraph += pieces[rng() % count];
    ASSERT_EQ(finderSplit(splitter, paragraph), straightforwardSplit(splitter, paragraph)) << "paragraph: " << paragraph;
  }
}

}  // namespace
}  // namespace skerrow
