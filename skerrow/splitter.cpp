#include "splitter.h"

#include "patterns.h"

#include <cctype>
#include <fstream>

namespace skerrow {

namespace {

const char* firstMark(std::string_view text) {
  for(const char* p = text.data(), *e = p + text.size(); p != e; ++p)
    if(*p == '.' || *p == '?' || *p == '!')
      return p;
  return nullptr;
}

// Where a run of letters and digits that ends at `mark` may start at the earliest: after the
// last ASCII byte before it that is no letter or digit (bytes above 0x7F may belong to the run).
const char* wordStart(const char* begin, const char* mark) {
  const char* p = mark;
  while(p != begin) {
    unsigned char c = static_cast<unsigned char>(p[-1]);
    if(c < 0x80 && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
      break;
    --p;
  }
  return p;
}

// A key written with inner dots ("e.g.", stored as "e.g") is found by the word part alone ("g")
// never; so when the word part follows a dot, the dotted form back to the sentence start is
// looked up too.
std::string_view dottedForm(const char* sentenceStart, std::string_view wordPart) {
  const char* begin = wordPart.data();
  while(begin - sentenceStart >= 2 && begin[-1] == '.') {
    const char* w = begin - 1;
    while(w != sentenceStart && (static_cast<unsigned char>(w[-1]) >= 0x80 || std::isalnum(static_cast<unsigned char>(w[-1]))))
      --w;
    if(w == begin - 1)
      break;
    begin = w;
  }
  return std::string_view(begin, wordPart.data() + wordPart.size() - begin);
}

}  // namespace

void Splitter::loadPrefixFile(const std::string& path) {
  std::ifstream in(path);
  if(!in)
    return;
  std::string line;
  while(std::getline(in, line))
    addPrefixLine(line);
}

void Splitter::loadPrefixText(std::string_view text) {
  while(!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    while(!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    addPrefixLine(line);
    if(lf == std::string_view::npos)
      break;
    text.remove_prefix(lf + 1);
  }
}

void Splitter::addPrefixLine(std::string_view line) {
  const Pattern& pattern = patterns::prefixLine();
  MatchScratch scratch(pattern);
  // Unanchored and without the no-check flag, so PCRE2 refuses a line that is not valid UTF-8.
  if(pattern.match(line, scratch, 0) <= 0)
    return;
  std::string_view key = scratch.group(1);
  // The finder looks prefixes up by the word before the full stop, without the stop: a key
  // written as "Dr." must protect "Dr. Smith" rather than nothing (inner dots stay: "e.g.").
  while(!key.empty() && key.back() == '.')
    key.remove_suffix(1);
  if(key.empty())
    return;
  bool numericOnly = !scratch.group(2).empty();
  prefixes_[std::string(key)] = numericOnly ? PrefixClass::NumericOnly : PrefixClass::Protected;
}

PrefixClass Splitter::prefixClass(std::string_view text) const {
  const Pattern& pattern = patterns::lastToken();
  MatchScratch& scratch = patterns::threadScratch().lastToken;
  std::string_view key = text;
  if(pattern.match(text, scratch, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK) > 0)
    key = scratch.group(1);
  auto it = prefixes_.find(key);
  return it == prefixes_.end() ? PrefixClass::None : it->second;
}

std::string_view Splitter::nextSentence(std::string_view& rest) const {
  patterns::ThreadScratch& scratch = patterns::threadScratch();
  patterns::leadingSpace().consume(rest, scratch.leadingSpace);
  const char* start = rest.data();
  const char* end = rest.data() + rest.size();

  const Pattern& candidate = patterns::candidate();
  MatchScratch& m = scratch.candidate;
  for(;;) {
    const char* matchStart = rest.data();
    // The candidate's lazy lead-in costs one backtracking step per byte. Its mark run can only
    // begin at the first mark, and its word part cannot reach back over an ASCII byte that is
    // neither letter nor digit, so matching from the last such byte before that mark gives the
    // same groups; without a mark there is no candidate at all.
    const char* mark = firstMark(rest);
    bool found = false;
    if(mark) {
      const char* from = wordStart(matchStart, mark);
      rest = std::string_view(from, end - from);
      found = candidate.consume(rest, m) > 0;
    }
    if(!found) {
      std::string_view sentence(start, end - start);
      if(patterns::trailingSpace().match(sentence, scratch.trailingSpace, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK) > 0)
        sentence = scratch.trailingSpace.group(1);
      rest = std::string_view();
      return sentence;
    }
    std::string_view wordPart = m.group(1);
    std::string_view marks = m.group(2);
    std::string_view closing = m.group(3);
    std::string_view space = m.group(4);
    std::string_view next = m.group(6);

    auto wordClass = [&] {
      PrefixClass c = prefixClass(wordPart);
      if(c == PrefixClass::None && !wordPart.empty()) {
        std::string_view dotted = dottedForm(start, wordPart);
        if(dotted.size() != wordPart.size())
          c = prefixClass(dotted);
      }
      return c;
    };
    bool ends;
    if(space.empty()) {
      ends = false;  // inside "3.5" or "e.g.", or at the very end of the paragraph
    } else if(patterns::lowerCase().match(next, scratch.lowerCase, PCRE2_ANCHORED) > 0) {
      ends = false;
    } else if(patterns::upperCase().match(next, scratch.upperCase, PCRE2_ANCHORED) > 0) {
      ends = marks.size() > 1 || marks != "." || wordClass() == PrefixClass::None;
    } else if(patterns::digit().match(next, scratch.digit, PCRE2_ANCHORED) > 0) {
      ends = marks != "." || wordClass() != PrefixClass::NumericOnly;
    } else {
      // An ellipsis in square brackets ("[...]") inside a sentence does not end it.
      bool bracketedEllipsis = marks == "..." && marks.data() >= matchStart + 2 && closing == "]"
                               && marks.data()[-1] == '[';
      ends = !bracketedEllipsis;
    }
    if(ends)
      return std::string_view(start, space.data() - start);
  }
}

}  // namespace skerrow
