/*
 * Moves one cursor forward through a text in memory, taking a line or a paragraph at a time, and
 * lets the splitter cut sentences off the paragraph at hand. The constructor checks the encoding
 * and loads the first paragraph in the two paragraph layouts; next() then works through it,
 * reports a break and loads the following one. Sentences are views into the caller's text, not
 * copies.
 */
#include "sentence_reader.h"

#include "patterns.h"

#include <cstring>

namespace skerrow {

namespace {
std::string_view trimCarriageReturns(const char* begin, const char* end) {
  while(end > begin && end[-1] == '\r')
    --end;
  return std::string_view(begin, end - begin);
}
}  // namespace

std::string_view readLine(const char*& cur, const char* end) {
  if(cur == end)
    return {};
  const char* begin = cur;
  const char* lf = static_cast<const char*>(std::memchr(cur, '\n', end - cur));
  if(!lf) {
    cur = end;
    return std::string_view(begin, end - begin);
  }
  cur = lf + 1;
  return trimCarriageReturns(begin, lf);
}

std::string_view readParagraph(const char*& cur, const char* end) {
  if(cur == end)
    return {};
  const char* begin = cur;
  const char* from = cur;
  for(;;) {
    const char* q = static_cast<const char*>(std::memchr(from, '\n', end - from));
    if(!q) {
      cur = end;
      return std::string_view(begin, end - begin);
    }
    const char* runEnd = q;
    while(runEnd < end && (*runEnd == '\n' || *runEnd == '\r'))
      ++runEnd;
    // In "a\r\nb" the run is one line feed, so the search goes on after it. A single line feed at
    // the very end of the text does close the paragraph, which keeps it out of the view.
    if(runEnd == q + 1 && runEnd < end) {
      from = q + 1;  // a single line feed only wraps a line
      continue;
    }
    cur = runEnd;
    return trimCarriageReturns(begin, q);
  }
}

SentenceReader::SentenceReader(const char* text, std::size_t size, const Splitter& splitter, SplitMode mode)
    : cur_(text), end_(text + size), mode_(mode), splitter_(&splitter) {
  const Pattern& any = patterns::anyText();
  MatchScratch& scratch = patterns::threadScratch().anyText;
  // Only an error code matters here. PCRE2 checks the whole subject before matching, so bad bytes
  // beyond the first line are found too, although the dot stops at a line feed.
  int rc = any.match(std::string_view(text, size), scratch, 0);
  if(rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
    char message[256];
    pcre2_get_error_message(rc, reinterpret_cast<PCRE2_UCHAR*>(message), sizeof message);
    error_ = "Invalid UTF at position " + std::to_string(pcre2_get_startchar(scratch.data())) + ": " + message;
  }
  if(mode_ == SplitMode::OneParagraphPerLine)
    paragraph_ = readLine(cur_, end_);
  else if(mode_ == SplitMode::WrappedText)
    paragraph_ = readParagraph(cur_, end_);
}

bool SentenceReader::next(std::string_view& sentence) {
  if(!error_.empty())
    return false;
  if(paragraph_.empty() && cur_ == end_)
    return false;
  if(mode_ == SplitMode::OneSentencePerLine) {
    sentence = readLine(cur_, end_);
    return true;
  }
  if(!paragraph_.empty()) {
    sentence = splitter_->nextSentence(paragraph_);
    // A rest of only white space holds no sentence: it reads as a paragraph break.
    if(sentence.empty())
      sentence = std::string_view();
    return true;
  }
  // The break is reported before the next paragraph is used. An empty line loaded here gives one
  // more break on the following call.
  sentence = std::string_view();
  paragraph_ = mode_ == SplitMode::OneParagraphPerLine ? readLine(cur_, end_) : readParagraph(cur_, end_);
  return true;
}

}  // namespace skerrow
