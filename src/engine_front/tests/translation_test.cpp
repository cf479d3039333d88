#include <gtest/gtest.h>

#include "engine_front/translation.h"

namespace {

// Byte ranges of the words of a space-separated sentence starting at `offset` of `text`;
// each word runs up to the next word, as the service's words do.
std::vector<TextRange> words(const std::string& text, std::size_t begin, std::size_t end) {
  std::vector<TextRange> result;
  std::size_t start = begin;
  for (std::size_t i = begin; i <= end; ++i) {
    if (i == end || (text[i] == ' ' && i > start)) {
      result.push_back({start, i});
      start = i;
    }
  }
  return result;
}

// Source "äb cd. ef gh  " (ä is two bytes), target "AB CD. EF GH", two sentences of two words.
Translation twoSentences(std::vector<std::vector<std::vector<float>>> alignments) {
  TranslatedText t;
  t.source.text = "\xc3\xa4" "b cd. ef gh  ";  // trailing blanks after the last sentence
  t.source.sentences = {{0, 7}, {8, 13}};
  t.source.words = {words(t.source.text, 0, 7), words(t.source.text, 8, 13)};
  t.target.text = "AB CD. EF GH";
  t.target.sentences = {{0, 6}, {7, 12}};
  t.target.words = {words(t.target.text, 0, 6), words(t.target.text, 7, 12)};
  t.alignments = std::move(alignments);
  return Translation(std::move(t), 42);
}

using Entries = std::vector<std::tuple<qint64, qint64, float>>;
Entries entries(const QVector<WordAlignment>& v) {
  Entries out;
  for (const WordAlignment& a : v) out.emplace_back(a.begin, a.end, a.probability);
  return out;
}

TEST(TranslationRecord, EmptyRecordAnswersNothing) {
  Translation empty;
  EXPECT_EQ(empty.wordsPerSecond(), -1);
  EXPECT_TRUE(empty.alignments(Translation::SourceToTarget, 0, 100).isEmpty());
  EXPECT_TRUE(empty.targetText().isEmpty());
}

TEST(TranslationRecord, AlignmentLookupTable) {
  // Rows are target words, columns source words.
  const Translation t = twoSentences({{{0.9f, 0.1f}, {0.0999f, 0.8f}}, {{0.5f, 0.5f}, {0.2f, 0.0f}}});
  EXPECT_EQ(t.targetText(), "AB CD. EF GH");
  EXPECT_EQ(t.wordsPerSecond(), 42);
  struct Case { Translation::Direction d; int position, anchor; Entries expected; } cases[] = {
      // Character 1 is byte 2 (after the two-byte ä): first source word; 0.1 counts, 0.0999 does not.
      {Translation::SourceToTarget, 1, 1, {{0, 2, 0.9f}}},
      {Translation::SourceToTarget, 4, 4, {{0, 2, 0.1f}, {2, 6, 0.8f}}},
      // Swapped ends give the same range; both sentences, ordered by begin then probability.
      {Translation::SourceToTarget, 10, 0,
       {{0, 2, 0.9f}, {0, 2, 0.1f}, {2, 6, 0.8f}, {7, 9, 0.5f}, {7, 9, 0.5f}, {9, 12, 0.2f}}},
      // An offset equal to a sentence's end stays in that sentence's last word.
      {Translation::SourceToTarget, 6, 6, {{0, 2, 0.1f}, {2, 6, 0.8f}}},
      {Translation::SourceToTarget, 7, 7, {{7, 9, 0.5f}, {9, 12, 0.2f}}},
      // Result positions count characters of the source side.
      {Translation::TargetToSource, 0, 0, {{0, 2, 0.9f}, {2, 6, 0.1f}}},
      {Translation::TargetToSource, 12, 12, {{7, 9, 0.2f}}},
      // In the trailing blanks after the last sentence nothing is located.
      {Translation::SourceToTarget, 40, 40, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(entries(t.alignments(c.d, c.position, c.anchor)), c.expected)
        << c.d << " " << c.position << "-" << c.anchor;
  }
}

TEST(TranslationRecord, EmptyOrShortMatricesAreSkippedSafely) {
  const Translation noFirst = twoSentences({{}, {{1.0f, 0.0f}, {0.0f, 1.0f}}});
  EXPECT_EQ(entries(noFirst.alignments(Translation::SourceToTarget, 0, 12)), (Entries{{7, 9, 1.0f}, {9, 12, 1.0f}}));
  // A matrix smaller than the word counts is read within its bounds only.
  const Translation small = twoSentences({{{0.7f}}});
  EXPECT_EQ(entries(small.alignments(Translation::SourceToTarget, 0, 12)), (Entries{{0, 2, 0.7f}}));
  EXPECT_EQ(entries(small.alignments(Translation::TargetToSource, 0, 12)), (Entries{{0, 2, 0.7f}}));
}

TEST(TranslationRecord, CopiesShareTheResult) {
  Translation a = twoSentences({});
  Translation b = a;
  a = Translation();
  EXPECT_EQ(b.targetText(), "AB CD. EF GH");
}

}  // namespace
