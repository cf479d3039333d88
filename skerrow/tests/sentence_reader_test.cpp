/*
 * Feeds small texts through the reader in its three layouts and compares the sentences and
 * paragraph breaks that come out. The split helper turns a null view into "<P>", so the tables can
 * tell a break from an empty line. Further tests cover the error path for malformed input and call
 * the two cursor functions directly.
 */
#include "sentence_reader.h"

#include <gtest/gtest.h>

#include "split_support.h"

#include <string>
#include <vector>

namespace skerrow {
namespace {

using testing::split;
using Sentences = std::vector<std::string>;

struct LayoutCase {
  const char* text;
  SplitMode mode;
  Sentences expected;
};

TEST(SentenceReader, LayoutsYieldSentencesAndParagraphMarkers) {
  Splitter splitter;
  splitter.addPrefixLine("Dr");
  // The blank lines around " \t " give three breaks: one on leaving "A.", one for the white space
  // itself and one on leaving that. In the one-sentence layout a blank line is an empty sentence
  // instead, since its view is not null.
  const LayoutCase cases[] = {
      {"A. B.\r\n\nC", SplitMode::OneSentencePerLine, {"A. B.", "", "C"}},
      {"one\ntwo\n", SplitMode::OneSentencePerLine, {"one", "two"}},
      {"x\r\r\n", SplitMode::OneSentencePerLine, {"x"}},
      {"A. B.\n\nC.", SplitMode::OneParagraphPerLine, {"A.", "B.", "<P>", "<P>", "C."}},
      {"\nA.", SplitMode::OneParagraphPerLine, {"<P>", "A."}},
      {"Dr. Smith arrived. He left.\n\nNew para.", SplitMode::WrappedText,
       {"Dr. Smith arrived.", "He left.", "<P>", "New para."}},
      {"line one\nline two. Next", SplitMode::WrappedText, {"line one\nline two.", "Next"}},
      // Any number of blank lines (CRLF or not) separates two paragraphs once; spaces-only lines do not.
      {"A.\r\n\r\n\r\nb.\n \nc.", SplitMode::WrappedText, {"A.", "<P>", "b.\n \nc."}},
      {"\n\n\nA.", SplitMode::WrappedText, {"<P>", "A."}},
      {"A.\n", SplitMode::WrappedText, {"A."}},
      // A paragraph or line of only white space is a paragraph break, not an empty sentence.
      {"   ", SplitMode::WrappedText, {"<P>"}},
      {"A.\n\n \t \n\nB.", SplitMode::WrappedText, {"A.", "<P>", "<P>", "<P>", "B."}},
      {"A.\n \nB.", SplitMode::OneParagraphPerLine, {"A.", "<P>", "<P>", "<P>", "B."}},
      {"Hello!   ", SplitMode::WrappedText, {"Hello!"}},
      {"", SplitMode::WrappedText, {}},
      {"", SplitMode::OneSentencePerLine, {}},
  };
  for(const auto& c : cases)
    EXPECT_EQ(split(c.text, splitter, c.mode), c.expected) << "text: " << c.text << " mode "
                                                             << static_cast<int>(c.mode);
}

TEST(SentenceReader, InvalidUtf8YieldsNothingAndSaysWhere) {
  Splitter splitter;
  struct Case {
    std::string text;
    const char* errorStart;
  };
  // Positions count bytes, not characters: in the last case a three-byte quote, "ok" and a space
  // put the bad byte at 6.
  const Case cases[] = {
      {std::string("Hello. \xFF World."), "Invalid UTF at position 7: "},
      {std::string("ab\xC3"), "Invalid UTF at position 2: "},            // truncated sequence at the end
      {std::string("\xE2\x80\x99ok \xC0\xAF"), "Invalid UTF at position 6: "},  // overlong form
  };
  // The check runs in the constructor whatever the layout, so each mode must refuse the same
  // texts.
  for(SplitMode mode : {SplitMode::OneSentencePerLine, SplitMode::OneParagraphPerLine, SplitMode::WrappedText}) {
    for(const auto& c : cases) {
      SentenceReader reader(c.text, splitter, mode);
      std::string_view s;
      EXPECT_FALSE(reader.next(s));
      // Finding the prefix at index 0 is a starts-with test. The reason after it is PCRE2's
      // wording, so the next check asks only that there is one.
      EXPECT_EQ(reader.error().rfind(c.errorStart, 0), 0u) << reader.error();
      EXPECT_GT(reader.error().size(), std::string(c.errorStart).size()) << "the reason follows";
    }
  }
  SentenceReader valid(std::string_view("Fine. \xE6\x9D\xB1"), splitter, SplitMode::WrappedText);
  EXPECT_TRUE(valid.error().empty());
}

TEST(SentenceReader, LinesAndParagraphsAdvanceTheCursor) {
  // Eight bytes: line feeds at 2, 4 and 6, and "c" at 7.
  std::string text = "a\r\nb\n\r\nc";
  const char* cur = text.data();
  const char* end = cur + text.size();
  EXPECT_EQ(readLine(cur, end), "a");
  EXPECT_EQ(readLine(cur, end), "b");
  EXPECT_EQ(readLine(cur, end), "");  // a line of carriage returns only
  EXPECT_EQ(readLine(cur, end), "c");
  EXPECT_EQ(cur, end);
  // Tells the end of the text from the empty line above, which equals "" as well but has a
  // pointer.
  EXPECT_EQ(readLine(cur, end).data(), nullptr);

  cur = text.data();
  // The line feed at 2 stands alone and only wraps, so its carriage return stays inside the
  // paragraph. The run from 4 to 6 ends it and leaves the cursor at 7.
  EXPECT_EQ(readParagraph(cur, end), "a\r\nb");
  EXPECT_EQ(cur, text.data() + 7);
  EXPECT_EQ(readParagraph(cur, end), "c");
  EXPECT_EQ(cur, end);
}

}  // namespace
}  // namespace skerrow
