/*
 * Splits markup into tokens with a state machine: state_ holds the member function that scans
 * next, and the scanners switch it as the context moves from text to attributes, a comment, an
 * instruction or raw text and back. Token contents are views into the input, which must outlive
 * them; only decoded references point to static strings. Bodies closed by a tail take two calls,
 * Data first and the end token next, with gotTail_ carrying that between them.
 */
#include "markup_scanner.h"

#include <cstring>

namespace valtren {
namespace kestrune {

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if(a.size() != b.size())
    return false;
  for(std::size_t i = 0; i < a.size(); ++i)
    if(lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

bool isRawTextElement(std::string_view name) {
  for(const char* raw : {"script", "style", "textarea", "iframe", "noembed", "noscript", "noframes"})
    if(equalsNoCase(name, raw))
      return true;
  return false;
}

struct Reference {
  std::string_view name;
  std::string_view value;
};
const Reference kReferences[] = {
    {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "},
};

}  // namespace

void MarkupScanner::skipWhitespace() {
  while(!atEnd() && isWhitespace(*pos_))
    ++pos_;
}

MarkupScanner::Token MarkupScanner::scanText() {
  value_ = std::string_view(pos_, 0);
  decoded_ = false;
  start_ = pos_;
  if(atEnd()) {
    cleanEnd_ = pos_ == end_;
    return EndOfInput;
  }
  if(*pos_ == '&')
    return scanReference();
  if(*pos_ == '<')
    return scanTag();
  const char* begin = pos_;
  while(!atEnd() && *pos_ != '&' && *pos_ != '<')
    ++pos_;
  value_ = std::string_view(begin, pos_ - begin);
  return Text;
}

MarkupScanner::Token MarkupScanner::scanTag() {
  start_ = pos_;
  if(atEnd() || *pos_++ != '<')
    return Error;
  bool closing = false;
  if(!atEnd() && *pos_ == '/') {
    ++pos_;
    closing = true;
  }
  const char* name = pos_;
  std::size_t length = 0;
  for(;;) {
    if(atEnd())
      break;
    if(isWhitespace(*pos_)) {
      skipWhitespace();
      break;
    }
    if(*pos_ == '/' || *pos_ == '>')
      break;
    ++pos_;
    ++length;
    // Tested while the name grows, so a comment needs no space after its opening: "<!--x" switches
    // state before "x" is read.
    if(length == 3 && std::memcmp(name, "!--", 3) == 0) {
      state_ = &MarkupScanner::scanComment;
      return CommentStart;
    }
    if(length == 1 && *name == '?') {
      state_ = &MarkupScanner::scanInstruction;
      return InstructionStart;
    }
  }
  tag_ = std::string_view(name, length);
  if(atEnd())
    return EndOfInput;
  // Only whitespace may stand between the name and ">": "</b >" gives TagEnd, "</b x>" gives
  // Error.
  if(closing)
    return *pos_++ == '>' ? TagEnd : Error;
  state_ = &MarkupScanner::scanAttributes;
  return TagStart;
}

MarkupScanner::Token MarkupScanner::scanAttributes() {
  skipWhitespace();
  if(!atEnd() && *pos_ == '/') {
    ++pos_;
    if(!atEnd() && *pos_ == '>') {
      ++pos_;
      state_ = &MarkupScanner::scanText;
      return TagEnd;
    }
    return Error;
  }
  if(!atEnd() && *pos_ == '>') {
    ++pos_;
    // The ">" of an opening tag has no token of its own, so the next state runs at once and its
    // token is returned. tag_ must keep its value until then, as raw text ends only at the closing
    // tag of that name.
    state_ = isRawTextElement(tag_) ? &MarkupScanner::scanRawText : &MarkupScanner::scanText;
    return (this->*state_)();
  }

  const char* name = pos_;
  // Set when whitespace follows the name, so that in "a = b" the attribute is "a" and not "a "
  // with the space.
  const char* nameEnd = nullptr;
  value_ = std::string_view();
  for(;;) {
    if(atEnd())
      return EndOfInput;  // an attribute cut off by the end is not reported
    char c = *pos_;
    if(c == '=')
      break;
    if(c == '<')
      return Error;
    if(c == '>') {
      // An attribute without a value keeps the empty value_. The ">" stays unread, so the next
      // call closes the tag.
      attribute_ = std::string_view(name, pos_ - name);
      return Attribute;
    }
    if(isWhitespace(c)) {
      nameEnd = pos_;
      attribute_ = std::string_view(name, pos_ - name);
      skipWhitespace();
      if(!atEnd() && *pos_ == '=')
        break;
      return Attribute;
    }
    ++pos_;
  }
  attribute_ = std::string_view(name, (nameEnd ? nameEnd : pos_) - name);

  ++pos_;  // "="
  skipWhitespace();
  if(!atEnd() && (*pos_ == '"' || *pos_ == '\'')) {
    char quote = *pos_++;
    const char* begin = pos_;
    while(!atEnd() && *pos_ != quote)
      ++pos_;
    if(atEnd())
      return Error;
    value_ = std::string_view(begin, pos_ - begin);
    ++pos_;
    return Attribute;
  }
  const char* begin = pos_;
  // A "/" belongs to an unquoted value: "href=a/b>" gives "a/b".
  while(!atEnd() && !isWhitespace(*pos_) && *pos_ != '>')
    ++pos_;
  // An unquoted value that runs into the end is cut off like a name would be.
  if(atEnd())
    return EndOfInput;
  value_ = std::string_view(begin, pos_ - begin);
  return Attribute;
}

MarkupScanner::Token MarkupScanner::scanReference() {
  start_ = pos_;
  if(atEnd() || *pos_ != '&')
    return Error;
  const char* begin = pos_++;
  while(!atEnd() && isLetter(*pos_))
    ++pos_;
  if(!atEnd() && *pos_ == ';') {
    ++pos_;
    std::string_view ref(begin, pos_ - begin);
    // The match is case-sensitive and needs the semicolon: "&lt;" becomes "<" with decoded_ set,
    // while "&LT;" is returned as written. For "&#39;" the letter loop stops at once, so "&" is
    // returned alone and the rest follows as text.
    for(const auto& r : kReferences) {
      if(ref == r.name) {
        value_ = r.value;
        decoded_ = true;
        return Text;
      }
    }
  }
  value_ = std::string_view(begin, pos_ - begin);
  return Text;
}

MarkupScanner::Token MarkupScanner::scanUntil(std::string_view tail, Token endToken) {
  // Second call: pos_ is already past the tail, so only start_ steps back over it.
  if(gotTail_) {
    gotTail_ = false;
    start_ = pos_ - tail.size();
    state_ = &MarkupScanner::scanText;
    return endToken;
  }
  start_ = pos_;
  const char* begin = pos_;
  for(;;) {
    if(atEnd())
      return EndOfInput;
    ++pos_;
    // The length test keeps the comparison inside the body. With tail "-->" and body "a-->", the
    // match comes after four bytes and value_ is "a".
    if(static_cast<std::size_t>(pos_ - begin) >= tail.size()
       && std::memcmp(pos_ - tail.size(), tail.data(), tail.size()) == 0) {
      value_ = std::string_view(begin, pos_ - tail.size() - begin);
      gotTail_ = true;
      return Data;
    }
  }
}

MarkupScanner::Token MarkupScanner::scanComment() { return scanUntil("-->", CommentEnd); }
MarkupScanner::Token MarkupScanner::scanInstruction() { return scanUntil("?>", InstructionEnd); }

MarkupScanner::Token MarkupScanner::scanRawText() {
  const std::size_t n = tag_.size();
  if(gotTail_) {
    gotTail_ = false;
    start_ = pos_ - n - 3;
    state_ = &MarkupScanner::scanText;
    return TagEnd;
  }
  start_ = pos_;
  const char* begin = pos_;
  for(;;) {
    if(atEnd())
      return EndOfInput;
    if(*pos_++ != '>')
      continue;
    // The closing tag takes n + 3 bytes, for "</", the name and ">": 9 for "script".
    if(static_cast<std::size_t>(pos_ - begin) < n + 3)
      continue;
    const char* close = pos_ - n - 3;
    if(close[0] == '<' && close[1] == '/' && equalsNoCase(std::string_view(close + 2, n), tag_)) {
      value_ = std::string_view(begin, close - begin);
      gotTail_ = true;
      return Data;
    }
  }
}

}  // namespace kestrune
}  // namespace valtren
