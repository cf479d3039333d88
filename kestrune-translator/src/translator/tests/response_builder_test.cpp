/*
 * Checks how translated sentences and the source text are put together into one Response. The
 * fixture loads one real vocabulary for the whole suite, best makes a translation with
 * recognisable scores and alignments, and run sends a list of them through a ResponseBuilder and
 * returns what its callback received. The tests cover joining under each strategy, the flags that
 * add scores and alignments, and input that cannot be built. Throughout, the callback is expected
 * once, with either a full response or an error.
 */
#include "response_builder.h"

#include "common/logging.h"
#include "common/options.h"

#include <gtest/gtest.h>

namespace valtren {
namespace kestrune {
namespace {

class ResponseBuilderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    setThrowOnAbort();
    auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 0);
    vocab->load(std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/en-de/vocab.spm");
    // The same vocabulary serves source and target. It is held by a static pointer so that it is
    // loaded once for the suite and released in TearDownTestSuite.
    vocabs_ = new Vocabs({vocab}, vocab);
  }
  static void TearDownTestSuite() { delete vocabs_; }

  static Words encode(const std::string& text) { return vocabs_->target()->impl()->encode(text, true, true); }
  // The library's own decoding, without the end-of-sentence piece.
  static std::string decode(const Words& w) { return vocabs_->target()->impl()->decode(w, true); }

  // Leading whitespace, two sentences separated by a blank line, a trailing space.
  static SegmentedText twoSentences() {
    // Two sentences have three gaps: before the first, between them and after the last.
    SegmentedText s;
    s.addSentence(" \t", {std::string_view("Hello"), std::string_view(" world.")});
    s.addSentence("\n\n", {std::string_view("Bye.")});
    s.appendTrailingGap(" ");
    return s;
  }

  static BestTranslation best(const std::string& text) {
    BestTranslation b;
    b.words = encode(text);
    for(std::size_t i = 0; i < b.words.size(); ++i) {
      // Scores run -0.25, -0.5, -0.75 and so on. The alignment rows differ from each other but are
      // no real distributions: row 2 is {2, -1}. They only need to be recognised again in the
      // response.
      b.wordScores.push_back(-0.25f * float(i + 1));
      b.softAlignments.push_back({float(i), 1.f - float(i)});
    }
    return b;
  }

  // Relies on build calling back before it returns, since the callback writes to the local out. If
  // it were not called, the caller would get an empty Response, which is why tests of the error
  // paths also count calls.
  Response run(ResponseOptions options, SegmentedText source, std::vector<BestTranslation> sentences, int* calls = nullptr) {
    Response out;
    ResponseBuilder builder(options,
                            std::move(source),
                            *vocabs_,
                            [&](Response&& r) {
                              out = std::move(r);
                              if(calls)
                                ++*calls;
                            },
                            std::make_shared<UnsupervisedQualityEstimator>());
    builder.build(std::move(sentences));
    return out;
  }

  static Vocabs* vocabs_;
};

Vocabs* ResponseBuilderTest::vocabs_ = nullptr;

TEST_F(ResponseBuilderTest, JoinsSentencesAsTheStrategyAsks) {
  const std::string t1 = "Hallo Welt.", t2 = "Tschüss.";
  std::string d1 = decode(encode(t1)), d2 = decode(encode(t2));
  // The expected texts are built from decoded ids, so this makes sure that encoding and decoding
  // give the sentence back unchanged.
  ASSERT_EQ(d1, t1);
  struct Case {
    std::int32_t strategy;
    std::string text;
  };
  // Keeping gaps gives " \tHallo Welt.\n\nTschüss. " with the outer white space; a single space
  // drops it and joins with one blank.
  const Case cases[] = {{KeepSourceGaps, " \t" + d1 + "\n\n" + d2 + " "}, {SingleSpace, d1 + " " + d2}};
  for(const auto& c : cases) {
    ResponseOptions o;
    o.concatStrategy = c.strategy;
    SegmentedText source = twoSentences();
    Response r = run(o, source, {best(t1), best(t2)});
    EXPECT_EQ(r.target.text(), c.text) << c.strategy;
    EXPECT_EQ(r.source.text(), source.text());
    ASSERT_EQ(r.target.numSentences(), 2u);
    for(std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(r.target.numWords(k), (k ? encode(t2) : encode(t1)).size()) << "one word per target id, end included";
      EXPECT_EQ(r.target.sentence(k), k ? d2 : d1);
    }
    if(c.strategy == KeepSourceGaps) {
      // Runs to 2 inclusive because there is one more gap than there are sentences.
      for(std::size_t k = 0; k <= 2; ++k)
        EXPECT_EQ(r.target.gap(k), source.gap(k)) << k;
    }
    EXPECT_TRUE(r.qualityScores.empty());
    EXPECT_TRUE(r.alignments.empty());
  }
}

// A sentence cut into pieces has empty gaps between them; the translations are joined as words.
TEST_F(ResponseBuilderTest, PiecesOfOneCutSentenceAreJoinedAsTheTargetNeeds) {
  SegmentedText source;
  source.addSentence("", {std::string_view("we talk"), std::string_view(" about")});
  source.addSentence("", {std::string_view(" the"), std::string_view(" car")});
  source.addSentence("", {std::string_view(" today.")});
  source.addSentence(" ", {std::string_view("Bye.")});
  const std::vector<std::string> pieces = {"das Auto reden", "das Auto reden", "heute.", "Tschüss."};
  std::vector<BestTranslation> sentences;
  for(const auto& p : pieces) {
    // A piece that did not survive the vocabulary would make the joined text differ for a reason
    // unrelated to joining.
    ASSERT_EQ(decode(encode(p)), p);
    sentences.push_back(best(p));
  }
  // Both strategies must give the same text here: the empty source gaps get a space even when gaps
  // are kept, and the only real gap, before "Bye.", is a single space already.
  for(std::int32_t strategy : {KeepSourceGaps, SingleSpace}) {
    ResponseOptions o;
    o.concatStrategy = strategy;
    Response r = run(o, source, sentences);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.target.text(), "das Auto reden das Auto reden heute. Tschüss.") << strategy;
    ASSERT_EQ(r.target.numSentences(), 4u);
    // The source gap at this place is empty; the added space belongs to the gap, not to either
    // sentence, so sentence(1) stays free of it.
    EXPECT_EQ(r.target.gap(1), " ");
    EXPECT_EQ(r.target.sentence(1), "das Auto reden");
  }
  // Whatever is already white space stays alone; scripts without spaces between words get none.
  const std::pair<const char*, const char*> unspaced[] = {
      {"reden ", "das"}, {"reden", "\ndas"}, {"", "das"}, {"reden", ""},
      {"東京", "だ"}, {"reden", "汽车"}, {"ส", "ก"}, {"。", "Tokyo"}};
  // One side is enough to suppress the space: "reden" before "汽车" and "。" before "Tokyo" both give
  // none.
  for(const auto& p : unspaced)
    EXPECT_EQ(pieceSeparator(p.first, p.second), "") << p.first << "|" << p.second;
  EXPECT_EQ(pieceSeparator("reden", "das"), " ");
  // The "ü" takes several bytes in UTF-8, like the characters above, so the choice must rest on
  // the script and not on whether a byte is ASCII.
  EXPECT_EQ(pieceSeparator("Straße", "über"), " ");
  EXPECT_EQ(pieceSeparator("3", "4"), " ");
}

// Without a sentence the whole text is its one gap: kept as the source gaps are, dropped with
// them under a single space; no strategy is needed, so none is checked.
TEST_F(ResponseBuilderTest, NoSentenceKeepsTheGapWhereTheStrategyKeepsGaps) {
  // Strategy 2 is refused as unknown once there are sentences to join, but here it succeeds with
  // an empty text.
  const std::pair<std::int32_t, std::string> cases[] = {{KeepSourceGaps, "  \n"}, {SingleSpace, ""}, {2, ""}};
  for(const auto& c : cases) {
    ResponseOptions o;
    o.concatStrategy = c.first;
    int calls = 0;
    Response r = run(o, SegmentedText(std::string("  \n")), {}, &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.target.text(), c.second) << c.first;
    EXPECT_EQ(r.target.numSentences(), 0u);
    EXPECT_EQ(r.target.gap(0), c.second) << "the text is the trailing gap";
    EXPECT_EQ(r.source.text(), "  \n");
  }
}

TEST_F(ResponseBuilderTest, ScoresAndAlignmentsFollowTheFlags) {
  struct Case {
    bool quality, alignment, html;
    bool expectQuality, expectAlignments;
  };
  const Case cases[] = {
      {true, false, false, true, false},
      {false, true, false, false, true},
      {false, false, true, false, true},  // markup restoration needs the alignments
      {true, true, true, true, true},
  };
  for(const auto& c : cases) {
    ResponseOptions o;
    o.qualityScores = c.quality;
    // The builder returns alignments when either this flag or HTML is set, which is why the third
    // case expects them without asking.
    o.alignment = c.alignment;
    o.HTML = c.html;
    BestTranslation b1 = best("Hallo Welt."), b2 = best("Tschüss.");
    Response r = run(o, twoSentences(), {b1, b2});
    ASSERT_EQ(r.qualityScores.size(), c.expectQuality ? 2u : 0u);
    ASSERT_EQ(r.alignments.size(), c.expectAlignments ? 2u : 0u);
    // Looks at the second sentence, so that alignments stored under the wrong index are noticed.
    if(c.expectAlignments) {
      EXPECT_EQ(r.alignments[1], b2.softAlignments);
    }
    if(c.expectQuality) {
      // Scores refer to the words of the target text, so the direct call uses r.target, the text
      // the builder assembled.
      SentenceQuality direct = UnsupervisedQualityEstimator().scoreSentence(b1.wordScores, r.target, 0);
      EXPECT_EQ(r.qualityScores[0].wordScores, direct.wordScores);
      EXPECT_FALSE(r.qualityScores[0].wordScores.empty());
    }
  }
}

TEST_F(ResponseBuilderTest, AnswersWhatItCannotBuildWithTheError) {
  struct Case {
    std::int32_t strategy;
    std::size_t translations;
    std::string message;
  };
  // Each case has one fault: the unknown strategies come with the right two translations, and the
  // wrong counts with a strategy that is accepted.
  const Case cases[] = {
      {2, 2, "Unknown concat-strategy"},
      {-1, 2, "Unknown concat-strategy"},
      {0, 1, "Mismatch in source and translated sentences"},
      {0, 3, "Mismatch in source and translated sentences"},
  };
  for(const auto& c : cases) {
    ResponseOptions o;
    o.concatStrategy = c.strategy;
    // Asks for alignments so that the empty list below shows they were left out because of the
    // error.
    o.alignment = true;
    int calls = 0;
    std::vector<BestTranslation> sentences(c.translations, best("Ja."));
    Response r = run(o, twoSentences(), sentences, &calls);
    EXPECT_EQ(calls, 1) << "the caller hears of it once";
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.target.numSentences(), 0u) << "no half-built response reaches the caller";
    EXPECT_TRUE(r.alignments.empty());
  }
}

TEST_F(ResponseBuilderTest, AnswersOnceWhetherFinishedOrFailed) {
  int calls = 0;
  Response out;
  ResponseBuilder builder(ResponseOptions(), twoSentences(), *vocabs_, [&](Response&& r) {
    out = std::move(r);
    ++calls;
  }, std::make_shared<UnsupervisedQualityEstimator>());
  // The first answer wins: the build that follows has the right number of sentences and would
  // succeed on its own, yet neither it nor the second fail reaches the callback.
  builder.fail("stopped");
  builder.build({best("Ja."), best("Nein.")});
  builder.fail("again");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.error, "stopped");
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
