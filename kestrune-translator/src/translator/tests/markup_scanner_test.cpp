/*
 * Checks a scanner for HTML-like markup in three ways: which tokens it yields, whether it reports
 * a finished or a cut-off input, and where in the source bytes a token starts. The tests pull
 * tokens with next() and read tag(), attribute(), value() or start() for the current token before
 * they pull another. Expected streams are lists of plain strings, so a failed comparison prints
 * both sequences in readable form.
 */
#include "markup_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valtren {
namespace kestrune {
namespace {

// Tokens written as "Kind" or "Kind:value" ("Kind:name=value" for attributes), ending with the
// first EndOfInput or Error.
std::vector<std::string> scan(std::string_view input) {
  // Indexed by the token's enum value plus one, so the names must keep the order of
  // MarkupScanner::Token, with Error at -1: Error picks names[0] and EndOfInput names[1].
  static const char* names[] = {"Error", "End", "TagStart", "TagEnd", "Attr", "Text", "Data",
                                "CommentStart", "CommentEnd", "PiStart", "PiEnd"};
  MarkupScanner scanner(input);
  std::vector<std::string> out;
  // The bound turns a scanner that never ends into a failed comparison instead of a hung test.
  for(int guard = 0; guard < 1000; ++guard) {
    MarkupScanner::Token t = scanner.next();
    std::string s = names[t + 1];
    switch(t) {
      case MarkupScanner::TagStart:
      case MarkupScanner::TagEnd: s += ":" + std::string(scanner.tag()); break;
      // A bare attribute still gets its equals sign, so "hidden" is written "Attr:hidden=", the
      // same as an attribute with an empty value.
      case MarkupScanner::Attribute: s += ":" + std::string(scanner.attribute()) + "=" + std::string(scanner.value()); break;
      case MarkupScanner::Text:
      case MarkupScanner::Data: s += ":" + std::string(scanner.value()); break;
      default: break;
    }
    out.push_back(s);
    if(t == MarkupScanner::EndOfInput || t == MarkupScanner::Error)
      break;
  }
  return out;
}

typedef std::vector<std::string> Tokens;

TEST(MarkupScanner, TokenStreams) {
  struct Case {
    std::string input;
    Tokens expected;
  };
  // Pairs that differ in little: a slash after a tag name closes the element, but after an
  // unquoted value it belongs to the value. Script and style bodies come as one Data token, ended
  // by a closing tag in either case but not by one with a space in it. An unknown entity stays as
  // written.
  const Case cases[] = {
      {"a<b>c</b>", {"Text:a", "TagStart:b", "Text:c", "TagEnd:b", "End"}},
      {"<br/>", {"TagStart:br", "TagEnd:br", "End"}},
      {"<p/>", {"TagStart:p", "TagEnd:p", "End"}},
      {"<a href='x' title=\"y\" hidden>z",
       {"TagStart:a", "Attr:href=x", "Attr:title=y", "Attr:hidden=", "Text:z", "End"}},
      {"<a b = \"it's\" c=d e>", {"TagStart:a", "Attr:b=it's", "Attr:c=d", "Attr:e=", "End"}},
      {"<a href=x/>", {"TagStart:a", "Attr:href=x/", "End"}},
      {"<a =\"x\">", {"TagStart:a", "Attr:=x", "End"}},
      {"<SCRIPT>if (a<b) f();</script>", {"TagStart:SCRIPT", "Data:if (a<b) f();", "TagEnd:SCRIPT", "End"}},
      {"<script></script>", {"TagStart:script", "Data:", "TagEnd:script", "End"}},
      {"<style>a</style >b</Style>", {"TagStart:style", "Data:a</style >b", "TagEnd:style", "End"}},
      {"<!-- c -->", {"CommentStart", "Data: c ", "CommentEnd", "End"}},
      {"<!---->x", {"CommentStart", "Data:", "CommentEnd", "Text:x", "End"}},
      {"<!-->-->", {"CommentStart", "Data:>", "CommentEnd", "End"}},
      {"<?xml v?>", {"PiStart", "Data:xml v", "PiEnd", "End"}},
      {"<!DOCTYPE html>", {"TagStart:!DOCTYPE", "Attr:html=", "End"}},
      {"a < b", {"Text:a ", "TagStart:", "End"}},
      {"x &amp; y &nbsp;z", {"Text:x ", "Text:&", "Text: y ", "Text: ", "Text:z", "End"}},
      {"&lt;&gt;&quot;&apos;", {"Text:<", "Text:>", "Text:\"", "Text:'", "End"}},
      {"&copy; &#39; & &amp", {"Text:&copy;", "Text: ", "Text:&", "Text:#39; ", "Text:&", "Text: ", "Text:&amp", "End"}},
      {"<a href=\"x", {"TagStart:a", "Error"}},
      {"</a b>", {"Error"}},
      {"</a >", {"TagEnd:a", "End"}},
      {"<a/b>", {"TagStart:a", "Error"}},
      {"<a b<c>", {"TagStart:a", "Error"}},
      {"<!-- open", {"CommentStart", "End"}},
      {"<?pi", {"PiStart", "End"}},
      {"<script>x", {"TagStart:script", "End"}},
      {"<a href=x", {"TagStart:a", "End"}},
      {std::string("ab\0<b>", 6), {"Text:ab", "End"}},
      {std::string("<a x=\"1\0\">", 10), {"TagStart:a", "Error"}},
      {"", {"End"}},
  };
  for(const auto& c : cases)
    EXPECT_EQ(scan(c.input), c.expected) << "input: " << c.input;
}

TEST(MarkupScanner, TellsACleanEndFromACutOffOne) {
  struct Case {
    std::string input;
    bool clean;
  };
  // EndOfInput alone doesn't say whether the markup was complete: a cut tag, an open comment, an
  // unclosed script and a zero byte before the last byte must all report false.
  const Case cases[] = {{"", true}, {"a<b>c</b>", true}, {"<!--x-->", true}, {"a <b", false}, {"<b x=", false},
                        {"<!--x", false}, {"<script>x", false}, {std::string("a\0b", 3), false}};
  for(const auto& c : cases) {
    MarkupScanner s(c.input);
    MarkupScanner::Token t;
    while((t = s.next()) != MarkupScanner::EndOfInput && t != MarkupScanner::Error) {
    }
    EXPECT_EQ(s.endedCleanly(), c.clean) << c.input;
  }
}

TEST(MarkupScanner, EndOfInputRepeats) {
  for(const char* input : {"x", "<b>", "<!-- c", "<b x=1"}) {
    MarkupScanner s(input);
    int ends = 0;
    // Out of 20 calls at least 15 must return EndOfInput, which leaves room for up to five real
    // tokens first.
    for(int i = 0; i < 20; ++i)
      ends += s.next() == MarkupScanner::EndOfInput;
    EXPECT_GE(ends, 15) << input;
  }
}

TEST(MarkupScanner, StartMarksTheTokensFirstByte) {
  // start() points into this string, so it must outlive the scanner, and subtracting data() gives
  // byte offsets. The entity starts at 11, its ampersand in the source, although its value is a
  // single character.
  std::string input = "ab<i x=\"1\">&amp;</i><script>s</script><!--c-->";
  MarkupScanner s(input);
  std::vector<std::size_t> starts;
  while(s.next() != MarkupScanner::EndOfInput)
    starts.push_back(s.start() - input.data());
  // Text, TagStart i, Attribute (its tag's "<"), Text &amp;, TagEnd i, TagStart script, Data,
  // TagEnd script, CommentStart, Data, CommentEnd.
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 2, 2, 11, 16, 20, 28, 29, 38, 42, 43}));
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
