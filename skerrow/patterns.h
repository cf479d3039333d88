#pragma once

// The fixed patterns of the splitter, compiled once per process on first use, and the match
// blocks of the calling thread.

#include "pattern.h"

namespace skerrow {
namespace patterns {

const Pattern& leadingSpace();
const Pattern& candidate();
const Pattern& lowerCase();
const Pattern& upperCase();
const Pattern& digit();
const Pattern& trailingSpace();
const Pattern& lastToken();
const Pattern& prefixLine();
const Pattern& anyText();

struct ThreadScratch {
  MatchScratch leadingSpace{patterns::leadingSpace()};
  MatchScratch candidate{patterns::candidate()};
  MatchScratch lowerCase{patterns::lowerCase()};
  MatchScratch upperCase{patterns::upperCase()};
  MatchScratch digit{patterns::digit()};
  MatchScratch trailingSpace{patterns::trailingSpace()};
  MatchScratch lastToken{patterns::lastToken()};
  MatchScratch anyText{patterns::anyText()};
};

// Freed when the thread ends.
ThreadScratch& threadScratch();

}  // namespace patterns
}  // namespace skerrow
