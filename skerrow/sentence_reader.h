#pragma once

// Walks a whole UTF-8 text in one of three layouts and yields its sentences one at a time, as
// views into the caller's text.

#include "splitter.h"

#include <string>
#include <string_view>

namespace skerrow {

enum class SplitMode : int {
  OneSentencePerLine = 0,
  OneParagraphPerLine = 1,
  WrappedText = 2,
};

class SentenceReader {
public:
  // The text and the splitter must outlive the reader and every view it yields.
  SentenceReader(const char* text, std::size_t size, const Splitter& splitter, SplitMode mode);
  SentenceReader(std::string_view text, const Splitter& splitter, SplitMode mode)
      : SentenceReader(text.data(), text.size(), splitter, mode) {}

  // False when nothing is left; otherwise the next sentence, or the empty view (null pointer)
  // between two paragraphs.
  bool next(std::string_view& sentence);

  // "Invalid UTF at position <offset>: <reason>" for a text that is not valid UTF-8 (which then
  // yields nothing); empty otherwise.
  const std::string& error() const { return error_; }

private:
  const char* cur_;
  const char* end_;
  std::string_view paragraph_;
  SplitMode mode_;
  const Splitter* splitter_;
  std::string error_;
};

// One line off the front of [cur, end), without its line feed and the carriage returns before it.
std::string_view readLine(const char*& cur, const char* end);
// One paragraph: lines up to a run of line breaks holding more than a single line feed.
std::string_view readParagraph(const char*& cur, const char* end);

}  // namespace skerrow
