// Joining two translation legs: alignments moved across two cuttings of the intermediate text
// (hand-computed tables), and a translation through an intermediate language on the service.

#include "async_service.h"
#include "pivot.h"
#include "reference_models.h"

#include <gtest/gtest.h>

#include <future>

namespace valtren {
namespace kestrune {
namespace {

std::vector<ByteRange> ranges(std::initializer_list<std::pair<std::size_t, std::size_t>> list) {
  std::vector<ByteRange> out;
  for(auto p : list) {
    ByteRange r;
    r.begin = p.first;
    r.end = p.second;
    out.push_back(r);
  }
  return out;
}

void expectNear(const Alignment& got, const Alignment& want) {
  ASSERT_EQ(got.size(), want.size());
  for(std::size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for(std::size_t c = 0; c < want[r].size(); ++c)
      EXPECT_NEAR(got[r][c], want[r][c], 1e-6f) << "row " << r << " column " << c;
  }
}

TEST(PivotTest, RemappingFollowsTheBytesTheWordsShare) {
  struct Case {
    const char* what;
    std::vector<ByteRange> first, second;
    Alignment secondLeg, expected;
  };
  const std::vector<Case> cases = {
      {"identical cuttings keep every weight", ranges({{0, 2}, {2, 5}, {5, 5}}), ranges({{0, 2}, {2, 5}, {5, 5}}),
       {{0.5f, 0.25f, 0.25f}, {0.f, 1.f, 0.f}},
       {{0.5f, 0.25f, 0.25f}, {0.f, 1.f, 0.f}}},
      // One second-leg word over first-leg words of 2 and 3 bytes: 2/5 and 3/5 of its weight.
      {"one word over two", ranges({{0, 2}, {2, 5}, {5, 5}}), ranges({{0, 5}, {5, 5}}),
       {{0.8f, 0.2f}},
       {{0.8f * 2 / 5, 0.8f * 3 / 5, 0.2f}}},
      // Two second-leg words of 2 and 3 bytes inside one 5-byte first-leg word: both give all.
      {"two words in one", ranges({{0, 5}, {5, 5}}), ranges({{0, 2}, {2, 5}, {5, 5}}),
       {{0.3f, 0.6f, 0.1f}},
       {{0.9f, 0.1f}}},
      // Words left over on the second side once the first is used up are spread evenly.
      {"second side longer", ranges({{0, 2}, {2, 4}}), ranges({{0, 2}, {2, 4}, {4, 4}}),
       {{0.2f, 0.2f, 0.6f}},
       {{0.5f, 0.5f}}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectNear(remapAlignment(c.first, c.second, c.secondLeg), c.expected);
  }
}

TEST(PivotTest, RemappingRefusesRowsShorterThanTheWords) {
  setThrowOnAbort();
  EXPECT_THROW(remapAlignment(ranges({{0, 2}}), ranges({{0, 1}, {1, 2}}), {{1.f}}), std::exception);
}

// Hand-made legs: source words {"xy", " zw", eos}; the intermediate "abcde" is cut into
// {"ab", "cde", eos} by the first model and {"abcde", eos} by the second; target {"P", "Q", eos}.
SegmentedText oneSentence(const std::string& text, std::initializer_list<std::pair<std::size_t, std::size_t>> words) {
  std::vector<std::string_view> pieces;
  for(auto w : words)
    pieces.push_back(std::string_view(text).substr(w.first, w.second - w.first));
  SegmentedText t;
  t.addSentence(std::string_view(), pieces);
  return t;
}

TEST(PivotTest, CombinedResponseChainsTheLegsAndComposesTheirAlignments) {
  const std::string source = "xy zw", intermediate = "abcde", target = "PQ";
  Response first, second;
  first.source = oneSentence(source, {{0, 2}, {2, 5}, {5, 5}});
  first.target = oneSentence(intermediate, {{0, 2}, {2, 5}, {5, 5}});
  first.alignments = {{{0.9f, 0.1f, 0.f}, {0.2f, 0.7f, 0.1f}, {0.f, 0.f, 1.f}}};
  first.qualityScores.resize(1);
  first.qualityScores[0].sentenceScore = -7.f;
  second.source = oneSentence(intermediate, {{0, 5}, {5, 5}});
  second.target = oneSentence(target, {{0, 1}, {1, 2}, {2, 2}});
  second.alignments = {{{1.f, 0.f}, {0.5f, 0.5f}, {0.f, 1.f}}};
  second.qualityScores.resize(1);
  second.qualityScores[0].sentenceScore = -0.5f;

  Response combined = combineResponses(std::move(first), std::move(second));
  EXPECT_EQ(combined.source.text(), source);
  EXPECT_EQ(combined.target.text(), target);
  ASSERT_EQ(combined.qualityScores.size(), 1u);
  EXPECT_EQ(combined.qualityScores[0].sentenceScore, -0.5f);
  // By hand: the remapped rows are {0.4, 0.6, 0}, {0.2, 0.3, 0.5}, {0, 0, 1}, times the first leg.
  ASSERT_EQ(combined.alignments.size(), 1u);
  expectNear(combined.alignments[0], {{0.48f, 0.46f, 0.06f}, {0.24f, 0.23f, 0.53f}, {0.f, 0.f, 1.f}});
}

TEST(PivotTest, WithoutFirstLegAlignmentsNoneAreComposed) {
  Response first, second;
  first.source = oneSentence("xy", {{0, 2}, {2, 2}});
  second.target = oneSentence("PQ", {{0, 2}, {2, 2}});
  second.alignments = {{{1.f, 0.f}, {0.f, 1.f}}};
  EXPECT_TRUE(combineResponses(std::move(first), std::move(second)).alignments.empty());
}

TEST(PivotTest, ThroughAnIntermediateLanguageAsTwoTranslationsInTurn) {
  auto deEn = testing::referenceModel("de-en", 2);
  auto enFr = testing::referenceModel("en-fr", 2);
  ResponseOptions withAlignment;
  withAlignment.alignment = true;
  const std::string source = "Die Datei konnte nicht gespeichert werden.";

  AsyncService service({2, 0, "off"});
  std::promise<Response> english, chained, pivoted;
  service.translate(deEn, std::string(source), [&](Response&& r) { english.set_value(std::move(r)); }, withAlignment);
  Response toEnglish = english.get_future().get();
  ASSERT_TRUE(toEnglish.ok()) << toEnglish.error;
  service.translate(enFr, std::string(toEnglish.target.text()), [&](Response&& r) { chained.set_value(std::move(r)); },
                    withAlignment);
  service.pivot(deEn, enFr, std::string(source), [&](Response&& r) { pivoted.set_value(std::move(r)); }, withAlignment);
  Response direct = chained.get_future().get();
  Response through = pivoted.get_future().get();
  ASSERT_TRUE(through.ok()) << through.error;

  EXPECT_EQ(through.source.text(), source);
  EXPECT_EQ(through.target.text(), direct.target.text());
  ASSERT_EQ(through.alignments.size(), 1u);
  const Alignment& a = through.alignments[0];
  EXPECT_EQ(a.size(), through.target.numWords(0));
  for(const auto& row : a) {
    ASSERT_EQ(row.size(), through.source.numWords(0));
    float sum = 0.f;
    for(float v : row)
      sum += v;
    EXPECT_NEAR(sum, 1.f, 1e-4f) << "a composed row is still a distribution over the source words";
  }
}

TEST(PivotTest, EmptySourceIsAnsweredInsideTheCall) {
  auto deEn = testing::referenceModel("de-en", 1);
  auto enFr = testing::referenceModel("en-fr", 1);
  AsyncService service({1, 0, "off"});
  bool answered = false;
  service.pivot(deEn, enFr, "", [&](Response&& r) {
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.source.numSentences(), 0u);
    EXPECT_EQ(r.target.numSentences(), 0u);
    answered = true;
  }, ResponseOptions());
  EXPECT_TRUE(answered);
}

// The intermediate sentences are kept whole, so the second model may get one longer than its
// whole word budget: it must travel in a batch of its own rather than wait for ever.
TEST(PivotTest, AnIntermediateSentenceOverTheSecondBudgetIsStillTranslated) {
  auto enDe = testing::referenceModel("en-de", 2);
  auto narrow = testing::referenceOptions("de-en");
  narrow->set("mini-batch-words", 6, "max-length-break", 2, "max-length-factor", 2.0f);
  auto deEn = std::make_shared<TranslationModel>(narrow, ModelMemoryBundle(), 2);
  std::promise<Response> pivoted;
  {
    AsyncService service({2, 0, "off"});
    service.pivot(enDe, deEn, "Unable to connect to the server", [&](Response&& r) { pivoted.set_value(std::move(r)); },
                  ResponseOptions());
    auto answer = pivoted.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    Response r = answer.get();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.target.numSentences(), 1u);
    EXPECT_FALSE(r.target.text().empty());
  }
}

// The markup goes back through the composed alignments, as after a direct translation.
TEST(PivotTest, HtmlThroughAnIntermediateLanguageKeepsItsMarkup) {
  auto deEn = testing::referenceModel("de-en", 2);
  auto enFr = testing::referenceModel("en-fr", 2);
  ResponseOptions html;
  html.HTML = true;
  AsyncService service({2, 0, "off"});
  std::promise<Response> plain, marked;
  service.pivot(deEn, enFr, "Datei öffnen", [&](Response&& r) { plain.set_value(std::move(r)); }, ResponseOptions());
  service.pivot(deEn, enFr, "<p>Datei öffnen</p>", [&](Response&& r) { marked.set_value(std::move(r)); }, html);
  Response p = plain.get_future().get(), m = marked.get_future().get();
  ASSERT_TRUE(p.ok()) << p.error;
  ASSERT_TRUE(m.ok()) << m.error;
  EXPECT_EQ(m.source.text(), "<p>Datei öffnen</p>");
  EXPECT_EQ(m.target.text(), "<p>" + p.target.text() + "</p>");
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
