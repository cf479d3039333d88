/*
 * Checks how TextProcessor turns a text into sentences and into segments of word ids. process()
 * splits the text by layout mode and prefixes, encodes each sentence, cuts it at the length limit
 * and records the words in the SegmentedText; processPresegmented() encodes sentences that are
 * already marked. Sentence k of the source matches segment k, and both end with the
 * end-of-sentence word, which is empty in the text. Most tests use WhitespaceVocab, whose tokens
 * can be counted by hand, and one uses a real subword vocabulary.
 */
#include "text_processor.h"

#include <gtest/gtest.h>

#include "test_vocab.h"

#include "common/logging.h"
#include "common/options.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace valtren {
namespace kestrune {
namespace {

using testing::WhitespaceVocab;

class TextProcessorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { setThrowOnAbort(); }

  // Sets the two options that process() depends on; OptionErrors shows that leaving out the length
  // limit is refused.
  std::shared_ptr<Options> options(const std::string& mode = "paragraph", std::size_t maxLengthBreak = 128) {
    auto o = std::make_shared<Options>();
    o->set("skerrow-mode", mode);
    o->set("max-length-break", maxLengthBreak);
    return o;
  }

  // The prefixes live in the fixture, so they outlast the returned processor. Each call replaces
  // them, so finish with one processor before making the next.
  TextProcessor make(const std::shared_ptr<Options>& o, const std::string& prefixText = "") {
    prefixes_ = AlignedVector(prefixText.data(), prefixText.size(), 64);
    return TextProcessor(o, vocabs_, prefixes_);
  }

  // Every sentence as the text of its words joined with "|"; the end-of-sentence word shows as "$".
  static std::vector<std::string> words(const SegmentedText& t) {
    std::vector<std::string> out;
    for(std::size_t k = 0; k < t.numSentences(); ++k) {
      std::string s;
      for(std::size_t w = 0; w < t.numWords(k); ++w) {
        // The end-of-sentence word covers no bytes, so an empty piece is how it is recognised.
        std::string_view piece = t.word(k, w);
        s += (w ? "|" : "") + (piece.empty() ? std::string("$") : std::string(piece));
      }
      out.push_back(s);
    }
    return out;
  }

  Vocabs vocabs_{{testing::whitespaceVocab()}, testing::whitespaceVocab()};
  AlignedVector prefixes_;
};

TEST_F(TextProcessorTest, EmptyTextAndOneSentence) {
  TextProcessor p = make(options());
  SegmentedText source;
  Segments segments;
  p.process("", source, segments);
  EXPECT_TRUE(segments.empty());
  EXPECT_EQ(source.numSentences(), 0u);
  EXPECT_EQ(source.gapRange(0), (ByteRange{0, 0}));

  p.process("Hello world.", source, segments);
  ASSERT_EQ(segments.size(), 1u);
  // The second token is " world" with its space, but idOf skips whitespace, so its id equals that
  // of "world".
  EXPECT_EQ(segments[0], (Words{WhitespaceVocab::idOf("Hello"), WhitespaceVocab::idOf("world"), WhitespaceVocab::idOf("."),
                                Word::fromWordIndex(0)}));
  ASSERT_EQ(source.numSentences(), 1u);
  // The text is 12 bytes long, and the end-of-sentence word sits empty at its end.
  EXPECT_EQ(source.wordRange(0, 3), (ByteRange{12, 12}));
  EXPECT_EQ(words(source), (std::vector<std::string>{"Hello| world|.|$"}));
}

TEST_F(TextProcessorTest, LongSentencesAreCutAtTheLengthLimit) {
  std::string text;
  for(int i = 0; i < 300; ++i)
    text += (i ? " w" : "w") + std::to_string(i);
  struct Case {
    std::size_t maxLengthBreak;
    std::vector<std::size_t> segmentLengths;
  };
  // The limit counts the end-of-sentence word. With 128, each full piece takes 127 of the 300
  // tokens, which leaves 46 + 1 = 47 for the last. With 300, one token spills over into a piece of
  // 2, while 301 just fits. A limit of 0 means no cutting.
  for(const Case& c : {Case{128, {128, 128, 47}}, Case{0, {301}}, Case{301, {301}}, Case{300, {300, 2}},
                       Case{2, std::vector<std::size_t>(300, 2)}}) {
    TextProcessor p = make(options("paragraph", c.maxLengthBreak));
    SegmentedText source;
    Segments segments;
    p.process(std::string(text), source, segments);
    std::vector<std::size_t> lengths;
    for(const auto& s : segments) {
      lengths.push_back(s.size());
      EXPECT_EQ(s.back(), Word::fromWordIndex(0));
    }
    EXPECT_EQ(lengths, c.segmentLengths) << "max-length-break " << c.maxLengthBreak;
    ASSERT_EQ(source.numSentences(), lengths.size());
    std::size_t tokens = 0;
    for(std::size_t k = 0; k < source.numSentences(); ++k) {
      EXPECT_EQ(source.numWords(k), lengths[k]);
      if(k > 0) {
        EXPECT_EQ(source.gapRange(k).size(), 0u) << "pieces of one sentence touch";
      }
      // The word texts of piece k are the tokens it was encoded from.
      for(std::size_t w = 0; w + 1 < source.numWords(k); ++w, ++tokens)
        EXPECT_EQ(WhitespaceVocab::idOf(source.word(k, w)), segments[k][w]);
    }
    EXPECT_EQ(tokens, 300u);
    EXPECT_EQ(source.text(), text);
  }
}

TEST_F(TextProcessorTest, LayoutsAndGaps) {
  struct Case {
    const char* mode;
    const char* text;
    std::vector<std::string> sentences;
    std::vector<std::string> gaps;
  };
  // In wrapped_text a single line break stays inside a sentence, as in "Two\nlines.". In sentence
  // mode the line "C. D." stays whole, while paragraph splits "A. B." in two. Blank lines make no
  // sentence and end up in the gap.
  const Case cases[] = {
      {"wrapped_text", "One. Two\nlines.\n\n\nThree.", {"One|.|$", "Two|\nlines|.|$", "Three|.|$"}, {"", " ", "\n\n\n", ""}},
      {"sentence", "A b.\n\nC. D.\n", {"A| b|.|$", "C|.| D|.|$"}, {"", "\n\n", "\n"}},
      {"paragraph", "A. B.\n  \nC.", {"A|.|$", "B|.|$", "C|.|$"}, {"", " ", "\n  \n", ""}},
  };
  for(const auto& c : cases) {
    TextProcessor p = make(options(c.mode));
    SegmentedText source;
    Segments segments;
    p.process(c.text, source, segments);
    EXPECT_EQ(words(source), c.sentences) << c.mode;
    EXPECT_EQ(segments.size(), c.sentences.size());
    std::vector<std::string> gaps;
    // The bound is inclusive because a last gap follows the last sentence.
    for(std::size_t k = 0; k <= source.numSentences(); ++k)
      gaps.emplace_back(source.gap(k));
    EXPECT_EQ(gaps, c.gaps) << c.mode;
  }
}

TEST_F(TextProcessorTest, PrefixesFromMemoryOrFile) {
  SegmentedText source;
  Segments segments;
  // With the prefix "Dr" the first full stop ends no sentence, leaving "Dr. Who came." and "He
  // left.".
  make(options(), "Dr\n").process("Dr. Who came. He left.", source, segments);
  EXPECT_EQ(segments.size(), 2u);

  std::string path = ::testing::TempDir() + "kestrune_prefixes.txt";
  std::ofstream(path) << "Dr\n";
  setenv("KESTRUNE_TEST_PREFIX_DIR", ::testing::TempDir().c_str(), 1);
  auto o = options();
  // The path names an environment variable that must be expanded to find the file. The in-memory
  // prefixes are empty here, so the result of 2 can only come from the file.
  o->set("skerrow-prefix-file", std::string("${KESTRUNE_TEST_PREFIX_DIR}kestrune_prefixes.txt"));
  segments.clear();
  make(o).process("Dr. Who came. He left.", source, segments);
  EXPECT_EQ(segments.size(), 2u);

  segments.clear();
  make(options()).process("Dr. Who came. He left.", source, segments);
  EXPECT_EQ(segments.size(), 3u) << "without prefixes the title ends a sentence";
}

TEST_F(TextProcessorTest, OptionErrors) {
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type.
  // The mode name is case-sensitive.
  EXPECT_THROW(
      {
        try {
          make(options("Paragraph"));
        } catch(const std::exception& e) {
          EXPECT_STREQ(e.what(), "Unknown skerrowmode Paragraph, Please choose one of {sentence,paragraph,wrapped_text}");
          throw;
        }
      },
      ValtrenRuntimeException);
  auto noLimit = std::make_shared<Options>();
  noLimit->set("skerrow-mode", std::string("paragraph"));
  EXPECT_THROW(make(noLimit), ValtrenRuntimeException);
}

TEST_F(TextProcessorTest, InvalidUtf8IsAnError) {
  TextProcessor p = make(options());
  SegmentedText source;
  Segments segments;
  try {
    // Byte 6 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The valid "Fine." before
    // it yields no segment either.
    p.process(std::string("Fine. \xC3("), source, segments);
    FAIL() << "an invalid text passed";
  } catch(const ValtrenRuntimeException& e) {
    // rfind with start 0 looks only at the beginning, so this tests for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid UTF at position 6: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(segments.empty());
}

TEST_F(TextProcessorTest, PresegmentedKeepsSentences) {
  SegmentedText source(std::string("ab cd|  |ef"));
  const char* p = source.text().data();
  std::string_view first[] = {{p, 2}, {p + 2, 3}};
  std::string_view last[] = {{p + 9, 2}};
  source.markSentence(first, first + 2, p);
  source.markSentence(nullptr, nullptr, p + 6);  // a sentence of no words
  source.markSentence(last, last + 1, p + 9);
  Segments segments;
  // The first sentence has two words and an end-of-sentence word, 3 in all, and stays whole
  // although the limit is 2. The call also adds that empty word to each sentence in source, even
  // to the one without words.
  make(options("paragraph", 2)).processPresegmented(source, segments);  // never cut
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].size(), 3u);
  EXPECT_EQ(segments[1], Words{Word::fromWordIndex(0)});
  EXPECT_EQ(segments[2].size(), 2u);
  EXPECT_EQ(words(source), (std::vector<std::string>{"ab| cd|$", "$", "ef|$"}));
  EXPECT_EQ(source.gap(1), "|");
  EXPECT_EQ(source.sentenceRange(1), (ByteRange{6, 6}));
  // From the empty sentence at byte 6 to "ef" at byte 9.
  EXPECT_EQ(source.gap(2), "  |");
}

TEST_F(TextProcessorTest, ConcurrentCallsAgree) {
  // The low limit makes the threads go through cutting too: the first sentence of each round has
  // 11 tokens, and a piece holds 4 of them plus the end-of-sentence word.
  TextProcessor p = make(options("wrapped_text", 5), "Dr\n");
  std::string text;
  for(int i = 0; i < 100; ++i)
    text += "Dr. Who met " + std::to_string(i) + " people in one long sentence. Fine!\n\n";
  SegmentedText expectedSource;
  Segments expected;
  p.process(std::string(text), expectedSource, expected);
  // Sized before the threads start and not resized after, so each thread can write to its own
  // element without a lock. Only the processor and the input text are shared.
  std::vector<Segments> results(6);
  std::vector<std::thread> threads;
  for(auto& r : results)
    threads.emplace_back([&] {
      SegmentedText s;
      p.process(std::string(text), s, r);
    });
  for(auto& t : threads)
    t.join();
  for(const auto& r : results)
    EXPECT_EQ(r, expected);
}

// With a real subword vocabulary the words still tile each sentence, pieces stay within the
// length limit, and the gaps hold only the whitespace between sentences.
TEST_F(TextProcessorTest, SentencePieceVocabularyTilesTheText) {
  const std::string path = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/en-de/vocab.spm";
  // The local variable hides the fixture method of the same name, hence this->.
  auto options = this->options("wrapped_text", 6);
  auto vocab = std::make_shared<Vocab>(options, 0);
  vocab->load(path);
  Vocabs vocabs({vocab}, vocab);
  AlignedVector prefixes("Dr\n", 3, 64);
  TextProcessor p(options, vocabs, prefixes);
  const std::string text = "  Dr. M\u00FCller's caf\u00E9 opened at 9.30 today.\n\nIt serves \u6771\u4EAC-style tea!  Come along. ";
  SegmentedText source;
  Segments segments;
  p.process(std::string(text), source, segments);
  ASSERT_EQ(source.text(), text);
  ASSERT_EQ(segments.size(), source.numSentences());
  ASSERT_GE(segments.size(), 3u);
  // Joins each gap and the words after it, then the final gap. Equality with the text proves that
  // no byte is lost, doubled or out of order, including those of multi-byte characters.
  std::string rebuilt;
  for(std::size_t k = 0; k < source.numSentences(); ++k) {
    rebuilt += source.gap(k);
    EXPECT_LE(segments[k].size(), 6u);
    EXPECT_EQ(segments[k].back(), vocab->getEosId());
    ASSERT_EQ(source.numWords(k), segments[k].size());
    EXPECT_EQ(source.wordRange(k, source.numWords(k) - 1).size(), 0u) << "the end-of-sentence word is empty";
    for(std::size_t w = 0; w < source.numWords(k); ++w)
      rebuilt += source.word(k, w);
  }
  rebuilt += source.gap(source.numSentences());
  EXPECT_EQ(rebuilt, text);
  for(std::size_t k = 0; k <= source.numSentences(); ++k)
    for(char c : source.gap(k))
      EXPECT_TRUE(std::isspace(static_cast<unsigned char>(c))) << "gap " << k << " holds text";
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
