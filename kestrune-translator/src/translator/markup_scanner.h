#pragma once

// A pull tokenizer for HTML fragments: one token per call, every value a view into the input (or
// into a constant one-byte string for a decoded character reference). It checks no structure.

#include <string_view>

namespace valtren {
namespace kestrune {

class MarkupScanner {
public:
  enum Token : int {
    Error = -1,
    EndOfInput = 0,
    TagStart = 1,
    TagEnd = 2,
    Attribute = 3,
    Text = 4,
    Data = 5,
    CommentStart = 6,
    CommentEnd = 7,
    InstructionStart = 8,
    InstructionEnd = 9,
  };

  // A NUL byte ends the input wherever it stands.
  explicit MarkupScanner(std::string_view input)
      : input_(input), pos_(input.data()), end_(input.data() + input.size()), start_(input.data()) {}

  Token next() { return (this->*state_)(); }

  std::string_view value() const { return value_; }
  std::string_view tag() const { return tag_; }
  std::string_view attribute() const { return attribute_; }
  // First byte of the current token (attributes and "/>" keep their start tag's).
  const char* start() const { return start_; }
  // Whether the last Text token is a character reference decoded to its one byte; an "&" the
  // scanner leaves as written ("&copy;", "&#39;", a lone "&") is not.
  bool decoded() const { return decoded_; }
  // Whether the last EndOfInput came after the whole input was read as complete tokens, rather
  // than from a NUL byte or from a tag, comment or raw-text element cut off by the end.
  bool endedCleanly() const { return cleanEnd_; }

private:
  typedef Token (MarkupScanner::*State)();

  Token scanText();
  Token scanTag();
  Token scanAttributes();
  Token scanReference();
  Token scanComment();
  Token scanInstruction();
  Token scanRawText();
  Token scanUntil(std::string_view tail, Token end);

  bool atEnd() const { return pos_ == end_ || *pos_ == '\0'; }
  void skipWhitespace();

  std::string_view value_;
  std::string_view tag_;
  std::string_view attribute_;
  State state_ = &MarkupScanner::scanText;
  std::string_view input_;
  const char* pos_;
  const char* end_;
  const char* start_;
  bool gotTail_ = false;
  bool cleanEnd_ = false;
  bool decoded_ = false;
};

}  // namespace kestrune
}  // namespace valtren
