/*
 * Checks the offset bookkeeping of SegmentedText while it is built in two ways: by appending
 * sentences from pieces, and by marking sentences inside a text it already holds. tokenStarts
 * holds byte boundaries, and token i runs from entry i to entry i+1. gaps lists which tokens are
 * gaps, so the tokens between two listed ones are the words of a sentence. There is one more gap
 * than sentences, and either kind of token may be empty.
 */
#include "segmented_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valtren {
namespace kestrune {
namespace {

typedef std::vector<std::size_t> Offsets;

void expectSegmentation(const SegmentedText& t, const Offsets& tokenStarts, const Offsets& gaps) {
  EXPECT_EQ(t.segmentation().tokenStarts, tokenStarts);
  EXPECT_EQ(t.segmentation().gaps, gaps);
}

TEST(SegmentedText, EmptyAndWholeText) {
  SegmentedText empty;
  EXPECT_EQ(empty.numSentences(), 0u);
  EXPECT_EQ(empty.gapRange(0), (ByteRange{0, 0}));
  expectSegmentation(empty, {0, 0}, {0});

  SegmentedText whole(std::string("abc"));
  EXPECT_EQ(whole.numSentences(), 0u);
  EXPECT_EQ(whole.gapRange(0), (ByteRange{0, 3}));
}

TEST(SegmentedText, AddSentenceBuildsTextFromPieces) {
  SegmentedText t;
  std::string buffer = "abcde";
  std::vector<std::string_view> pieces{std::string_view(buffer).substr(0, 2), std::string_view(buffer).substr(2, 3)};
  t.addSentence("", pieces);
  EXPECT_EQ(t.text(), "abcde");
  // Token 0 is the empty gap [0,0), tokens 1 and 2 are the words [0,2) and [2,5), and token 3 is
  // the empty closing gap [5,5); hence gaps {0, 3}.
  expectSegmentation(t, {0, 0, 2, 5, 5}, {0, 3});
  EXPECT_EQ(t.numWords(0), 2u);
  EXPECT_EQ(t.wordRange(0, 1), (ByteRange{2, 5}));
  EXPECT_EQ(t.gapRange(1), (ByteRange{5, 5}));

  // A copy takes the trailing gap, so t still ends at byte 5 for the next addSentence.
  SegmentedText withTrailing = t;
  withTrailing.appendTrailingGap("!");
  EXPECT_EQ(withTrailing.text(), "abcde!");
  expectSegmentation(withTrailing, {0, 0, 2, 5, 6}, {0, 3});
  EXPECT_EQ(withTrailing.gapRange(1), (ByteRange{5, 6}));

  t.addSentence(" ", std::vector<std::string_view>{"fg"});
  EXPECT_EQ(t.text(), "abcde fg");
  expectSegmentation(t, {0, 0, 2, 5, 6, 8, 8}, {0, 3, 5});
  EXPECT_EQ(t.gapRange(1), (ByteRange{5, 6}));
  EXPECT_EQ(t.wordRange(1, 0), (ByteRange{6, 8}));
  EXPECT_EQ(t.word(1, 0), "fg");
  EXPECT_EQ(t.sentence(0), "abcde");

  // The text was 8 bytes long, so the gap grows to [8,10) and the wordless sentence sits at 10.
  t.addSentence("--", std::vector<std::string_view>{});
  EXPECT_EQ(t.numSentences(), 3u);
  EXPECT_EQ(t.numWords(2), 0u);
  EXPECT_EQ(t.sentenceRange(2), (ByteRange{10, 10}));
  EXPECT_EQ(t.gap(2), "--");
}

TEST(SegmentedText, MarkSentenceRecordsWordsInPlace) {
  SegmentedText t(std::string("Hello, w."));
  const char* p = t.text().data();
  // The views must point into the text t itself holds, since offsets are taken from their
  // addresses. The last one is empty at the end of the text and still counts as a word.
  std::vector<std::string_view> words{{p, 2}, {p + 2, 6}, {p + 8, 1}, {p + 9, 0}};
  t.markSentence(words.data(), words.data() + words.size(), p);
  expectSegmentation(t, {0, 0, 2, 8, 9, 9, 9}, {0, 5});
  EXPECT_EQ(t.numWords(0), 4u);
  EXPECT_EQ(t.wordRange(0, 3), (ByteRange{9, 9}));
  EXPECT_EQ(t.wordRanges(0), (std::vector<ByteRange>{{0, 2}, {2, 8}, {8, 9}, {9, 9}}));

  SegmentedText gaps(std::string("ab  cd  "));
  const char* q = gaps.text().data();
  gaps.markSentence(nullptr, nullptr, q + 1);  // no words: a sentence at the given end
  std::string_view cd(q + 4, 2);
  gaps.markSentence(&cd, &cd + 1, q + 4);
  EXPECT_EQ(gaps.numSentences(), 2u);
  EXPECT_EQ(gaps.numWords(0), 0u);
  EXPECT_EQ(gaps.sentenceRange(0), (ByteRange{1, 1}));
  // Gap 1 runs from the empty sentence at 1 to "cd" at 4, so it takes in the "b" as well.
  EXPECT_EQ(gaps.gapRange(1), (ByteRange{1, 4}));
  EXPECT_EQ(gaps.gapRange(2), (ByteRange{6, 8}));
}

TEST(SegmentedText, CopyAndMove) {
  SegmentedText t(std::string("xy"));
  std::string_view w(t.text().data(), 2);
  t.markSentence(&w, &w + 1, w.data());
  SegmentedText copy = t;
  SegmentedText moved = std::move(t);
  EXPECT_EQ(copy.text(), moved.text());
  EXPECT_EQ(copy.segmentation().tokenStarts, moved.segmentation().tokenStarts);
  EXPECT_TRUE(t.segmentation().tokenStarts.empty());  // NOLINT: moved-from lists are left empty
  EXPECT_TRUE(t.segmentation().gaps.empty());
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
