/*
 * Checks how per-subword log-probabilities become word and sentence quality scores. The helpers
 * build model files in memory byte by byte, so a test can damage a chosen field, and helloWorld
 * supplies a text whose pieces line up with the scores. The tests run from loading and refusing
 * model files, through grouping subwords into words and computing features, to both estimators and
 * finally to scores read out of search histories. Expected numbers are worked out independently in
 * the tests, so a change to the feature order, the formula or the file layout shows up here.
 */
#include "quality_estimator.h"

#include "translator/history.h"

#include "common/logging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace valtren {
namespace kestrune {
namespace {

class QualityEstimatorTest : public ::testing::Test {
protected:
  // abortMessage depends on this: a refused file has to surface as an exception it can catch.
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// Writes the lowest byte first whatever the host's byte order, so 4 becomes 04 followed by seven
// zero bytes.
void putU64(std::string& out, std::uint64_t v) {
  for(int b = 0; b < 8; ++b)
    out.push_back(char((v >> (8 * b)) & 0xff));
}
// Copies the bit pattern with memcpy because reading a float through an integer pointer is
// undefined; 1.0f becomes 00 00 80 3f.
void putFloat(std::string& out, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  for(int b = 0; b < 4; ++b)
    out.push_back(char((bits >> (8 * b)) & 0xff));
}

// magic, n, then n stds, n means, n coefficients, intercept.
std::string qualityFile(std::uint64_t n,
                        const std::vector<float>& stds,
                        const std::vector<float>& means,
                        const std::vector<float>& coefficients,
                        float intercept) {
  std::string out;
  putU64(out, 0x78cc336f1d54b180ull);
  // The count is written as given and not checked against the vectors, so the caller must pass n
  // values in each for a well-formed file.
  putU64(out, n);
  for(const auto* values : {&stds, &means, &coefficients})
    for(float f : *values)
      putFloat(out, f);
  putFloat(out, intercept);
  return out;
}

AlignedVector bufferOf(const std::string& bytes) { return AlignedVector(bytes.data(), bytes.size(), 64); }

// Turns both outcomes into a string, so accepted and refused files fit in one table. An exception
// of another type is not caught here and fails the test.
std::string abortMessage(const std::string& bytes) {
  try {
    LogisticRegressorQualityEstimator::fromAlignedMemory(bufferOf(bytes));
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  return "(accepted)";
}

// "Hel" "lo" " world" and an empty end-of-sentence piece.
SegmentedText helloWorld() {
  SegmentedText t;
  // The empty last piece takes a score of its own, which is why the tests pass four
  // log-probabilities for two words.
  t.addSentence("", {std::string_view("Hel"), std::string_view("lo"), std::string_view(" world"), std::string_view()});
  return t;
}

TEST_F(QualityEstimatorTest, NeutralModelGivesLogOfOneHalfPerWord) {
  // With all coefficients and the intercept at zero, z is 0 for any features, and log(1 - 1/(1 +
  // 1)) = log 0.5 = -0.6931472.
  std::string bytes = qualityFile(4, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.f);
  // 8 bytes of magic, 8 of count, 3 * 4 floats of 4 bytes and a 4-byte intercept: 16 + 48 + 4 =
  // 68.
  ASSERT_EQ(bytes.size(), 68u);
  auto qe = LogisticRegressorQualityEstimator::fromAlignedMemory(bufferOf(bytes));
  SentenceQuality q = qe.scoreSentence({-0.5f, -1.f, -2.f, -0.1f}, helloWorld(), 0);
  ASSERT_EQ(q.wordScores.size(), 2u);
  for(float s : q.wordScores)
    EXPECT_NEAR(s, -0.6931472f, 1e-6f);
  EXPECT_NEAR(q.sentenceScore, -0.6931472f, 1e-6f);
}

TEST_F(QualityEstimatorTest, RegressionMatchesTheFeatureFormula) {
  // The values differ from each other so that swapping two features, or stds with means, changes
  // the result.
  std::vector<float> stds = {2.f, 0.5f, 1.f, 4.f}, means = {-1.f, -2.f, 1.5f, -0.5f}, coef = {0.3f, -0.7f, 0.2f, 1.1f};
  float intercept = 0.25f;
  auto qe = LogisticRegressorQualityEstimator::fromAlignedMemory(bufferOf(qualityFile(4, stds, means, coef, intercept)));
  std::vector<float> lp = {-0.5f, -1.f, -2.f, -0.1f};
  SentenceQuality q = qe.scoreSentence(lp, helloWorld(), 0);
  // Features by hand: word 0 = subwords 0..1, word 1 = subword 2; sentence mean over 0..2.
  double sentenceMean = (-0.5 - 1.0 - 2.0) / 3.0;
  // The columns are mean, minimum, subword count and sentence mean. Word 0 has (-0.5 - 1) / 2 =
  // -0.75, minimum -1 and 2 subwords; the end piece's -0.1 enters nowhere.
  double features[2][4] = {{-0.75, -1.0, 2.0, sentenceMean}, {-2.0, -2.0, 1.0, sentenceMean}};
  ASSERT_EQ(q.wordScores.size(), 2u);
  for(int w = 0; w < 2; ++w) {
    double z = intercept;
    // For word 0: 0.25 + 0.0375 - 1.4 + 0.1 - 0.1833 = -1.1958.
    for(int j = 0; j < 4; ++j)
      z += coef[j] * (features[w][j] - means[j]) / stds[j];
    // The score is the log of one minus the logistic function, so a larger z means a lower score.
    // For word 0, z = -1.1958 gives log 0.7678 = -0.264.
    double expected = std::log(1.0 - 1.0 / (1.0 + std::exp(-z)));
    EXPECT_NEAR(q.wordScores[w], expected, 1e-5) << w;
  }
  // The sentence score averages over words, not subwords, so a word of many pieces weighs no more
  // than a short one.
  EXPECT_NEAR(q.sentenceScore, (q.wordScores[0] + q.wordScores[1]) / 2, 1e-6);
}

TEST_F(QualityEstimatorTest, MalformedFilesAreRefusedWithTheirReason) {
  std::string good = qualityFile(4, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.f);
  std::string wrongMagic = good;
  wrongMagic[0] ^= 1;
  std::string dimZero;
  putU64(dimZero, 0x78cc336f1d54b180ull);
  // This file ends after its 16-byte header, while a count of 0 would call for 20 bytes. The
  // expected message therefore also fixes that the count is tested before the size.
  putU64(dimZero, 0);
  // Its size agrees with its count (20 + 12 * 5 = 80), so only the limit of four features can
  // refuse it.
  std::string dimFive = qualityFile(5, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0.f);
  // 20 + 12n wraps to 68 for this n: the size check alone would let it read far past the buffer.
  std::uint64_t wrapping = 4 + (std::uint64_t(1) << 62);
  std::string dimWrapping = good;
  // Overwrites bytes 8 to 15, the count field, and leaves the length at 68. 12 * 2^62 is 3 * 2^64,
  // which vanishes in 64 bits and leaves 20 + 48.
  for(int b = 0; b < 8; ++b)
    dimWrapping[8 + b] = char((wrapping >> (8 * b)) & 0xff);
  // Negative zero has other bits than 0.f but compares equal to it, and dividing by it would be
  // just as useless.
  std::string zeroStd = qualityFile(4, {1, -0.f, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.f);

  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {good.substr(0, 67), "QE header claims file size should be 68 bytes but file is 67 bytes"},
      {good + "x", "QE header claims file size should be 68 bytes but file is 69 bytes"},
      {good.substr(0, 12), "Quality estimation file too small"},
      {wrongMagic, "Incorrect magic bytes for quality estimation file"},
      {dimZero, "The number of lr parameter dimension cannot be equal or less than zero"},
      {dimFive, "The quality estimation model has 5 features, but exactly 4 are supported"},
      {dimWrapping,
       "The quality estimation model has " + std::to_string(wrapping) + " features, but exactly 4 are supported"},
      {zeroStd, "Invalid stds"},
      {good, "(accepted)"},
  };
  // The undamaged file in the last case shows that the refusals come from the damage and not from
  // the base file.
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage(c.bytes), c.message) << c.bytes.size() << " bytes";
}

TEST_F(QualityEstimatorTest, WordsStartAtSubwordsBeginningWithWhitespace) {
  SegmentedText t = helloWorld();
  std::vector<float> lp = {-1.f, -3.f, -2.f, -0.5f};
  auto ranges = groupSubwordsIntoWords(lp, t, 0);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].begin, 0u);
  EXPECT_EQ(ranges[0].end, 2u);
  EXPECT_EQ(ranges[1].begin, 2u);
  EXPECT_EQ(ranges[1].end, 3u);

  WordFeatures f = extractWordFeatures(ranges, lp);
  ASSERT_EQ(f.rows, 2u);
  ASSERT_EQ(f.columns, 4u);
  // The last column is (-1 - 3 - 2) / 3 = -2 in both rows; counting the end piece's -0.5 would
  // give -1.625 instead.
  const float expected[2][4] = {{-2.f, -3.f, 2.f, -2.f}, {-2.f, -2.f, 1.f, -2.f}};
  for(int r = 0; r < 2; ++r)
    for(int c = 0; c < 4; ++c)
      EXPECT_FLOAT_EQ(f.at(r, c), expected[r][c]) << r << "," << c;

  // Without a model, a word's score is the mean of its log-probabilities: (-1 - 3) / 2 = -2 for
  // the first and -2 for the second.
  SentenceQuality q = UnsupervisedQualityEstimator().scoreSentence(lp, t, 0);
  EXPECT_EQ(q.wordScores, (std::vector<float>{-2.f, -2.f}));
  EXPECT_FLOAT_EQ(q.sentenceScore, -2.f);
}

TEST_F(QualityEstimatorTest, SentencesWithoutScorableWordsGiveNoScores) {
  SegmentedText eosOnly;
  // A lone end piece forms no word, so averaging over words would divide zero by zero; the score
  // has to be 0 instead.
  eosOnly.addSentence("", {std::string_view()});
  SegmentedText leadingSpace;
  leadingSpace.addSentence("", {std::string_view(" a"), std::string_view(" b"), std::string_view()});
  auto qe = LogisticRegressorQualityEstimator::fromAlignedMemory(
      bufferOf(qualityFile(4, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}, 0.f)));

  for(const QualityEstimator* e : std::initializer_list<const QualityEstimator*>{&qe}) {
    SentenceQuality q = e->scoreSentence({-0.3f}, eosOnly, 0);
    EXPECT_TRUE(q.wordScores.empty());
    EXPECT_TRUE(q.wordTokenRanges.empty());
    EXPECT_EQ(q.sentenceScore, 0.f) << "no words: no NaN in the response";
  }
  UnsupervisedQualityEstimator plain;
  EXPECT_TRUE(plain.scoreSentence({-0.3f}, eosOnly, 0).wordScores.empty());
  EXPECT_EQ(plain.scoreSentence({-0.3f}, eosOnly, 0).sentenceScore, 0.f);

  // A first subword that begins with whitespace opens the first word, not an empty one before it.
  auto ranges = groupSubwordsIntoWords({-1.f, -2.f, -0.1f}, leadingSpace, 0);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].begin, 0u);
  EXPECT_EQ(ranges[0].end, 1u);
  SentenceQuality q = plain.scoreSentence({-1.f, -2.f, -0.1f}, leadingSpace, 0);
  EXPECT_EQ(q.wordScores, (std::vector<float>{-1.f, -2.f}));
  for(float s : qe.scoreSentence({-1.f, -2.f, -0.1f}, leadingSpace, 0).wordScores)
    EXPECT_TRUE(std::isfinite(s));
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren

namespace valtren {
namespace kestrune {
namespace {

// A history whose best path is "Hel" "lo" " world" eos with path scores -0.5, -1.5, -3.5, -3.6,
// so the per-word increments are -0.5, -1, -2, -0.1.
std::shared_ptr<History> helloWorldHistory() {
  auto eos = Word::fromWordIndex(0);
  auto history = std::make_shared<History>(0, 0.f, 0.f);
  auto h = Hypothesis::New();
  history->add(Beam(1, h), eos);
  const float paths[] = {-0.5f, -1.5f, -3.5f};
  for(int t = 0; t < 3; ++t) {
    // Each hypothesis points back to the previous one and carries the score of the whole path so
    // far, so a word's own score is the difference of neighbours: -1.5 - (-0.5) = -1.
    h = Hypothesis::New(h, Word::fromWordIndex(5 + t), 0, paths[t]);
    history->add({h}, eos);
  }
  history->add({Hypothesis::New(h, eos, 0, -3.6f)}, eos, true);
  return history;
}

TEST(QualityScoresOfHistories, OneSentenceQualityPerHistoryFromItsBestPath) {
  Response response;
  response.target = helloWorld();
  // A second sentence is needed because two histories are scored, one for each target sentence.
  response.target.addSentence(" ", {std::string_view("Hel"), std::string_view("lo"), std::string_view(" world"),
                                    std::string_view()});
  UnsupervisedQualityEstimator().score({helloWorldHistory(), helloWorldHistory()}, response);
  ASSERT_EQ(response.qualityScores.size(), 2u);
  for(const auto& q : response.qualityScores) {
    // Words "Hello" (-0.5, -1) and " world" (-2): means -0.75 and -2, sentence -1.375.
    ASSERT_EQ(q.wordScores.size(), 2u);
    EXPECT_NEAR(q.wordScores[0], -0.75f, 1e-6f);
    EXPECT_NEAR(q.wordScores[1], -2.f, 1e-6f);
    EXPECT_NEAR(q.sentenceScore, -1.375f, 1e-6f);
  }
  // This test does not use the fixture, so it switches aborts to exceptions itself before
  // expecting one.
  setThrowOnAbort();
  Response other;
  other.target = helloWorld();
  // One history for one sentence: the counts agree, so it is the null entry that must be refused.
  EXPECT_THROW(UnsupervisedQualityEstimator().score({nullptr}, other), ValtrenRuntimeException);
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
