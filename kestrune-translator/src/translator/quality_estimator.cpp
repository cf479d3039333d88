/*
 * Turns subword log-probabilities into word and sentence scores. The score method takes the best
 * hypothesis of each history and hands its word scores to the virtual scoreSentence, where both
 * estimators first group subwords into words and finally average the word scores. The unsupervised
 * one takes each word's mean; the regressor computes four features per word and applies weights
 * prepared in its constructor, whose inputs fromAlignedMemory reads from a checked buffer.
 */
#include "quality_estimator.h"

#include "translator/history.h"

#include "common/logging.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace valtren {
namespace kestrune {

namespace {

constexpr std::uint64_t kQualityMagic = 0x78cc336f1d54b180ull;

std::uint64_t readU64(const char* p) {
  std::uint64_t v = 0;
  for(int b = 7; b >= 0; --b)
    v = (v << 8) | static_cast<unsigned char>(p[b]);
  return v;
}

// Copying the bits with memcpy gives the float without breaking the aliasing rules.
float readFloat(const char* p) {
  std::uint32_t bits = 0;
  for(int b = 3; b >= 0; --b)
    bits = (bits << 8) | static_cast<unsigned char>(p[b]);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A sentence without scored words reports 0 rather than the mean of nothing (NaN), which would
// reach the HTML attributes and the window as text.
float meanOf(const std::vector<float>& scores) {
  if(scores.empty())
    return 0.f;
  float sum = 0.f;
  for(float s : scores)
    sum += s;
  return sum / float(scores.size());
}

}  // namespace

// Subwords "Hel", "lo", " world" and the end of sentence make n = 4: the space at i = 2 closes {0,
// 2} and opens {2, 2}, and the last end becomes n - 1 = 3. Each returned range holds at least one
// subword, which the division in the unsupervised scorer relies on.
std::vector<ByteRange> groupSubwordsIntoWords(const std::vector<float>& logProbs,
                                              const SegmentedText& target,
                                              std::size_t sentence) {
  std::vector<ByteRange> ranges;
  std::size_t n = logProbs.size();
  // With n < 2 there is at most the end-of-sentence entry, so there is no word to score.
  if(n < 2 || target.numWords(sentence) == 0)
    return ranges;
  ranges.push_back({0, 0});
  for(std::size_t i = 0; i + 1 < n; ++i) {
    std::size_t pos = target.wordRange(sentence, i).begin;
    if(pos >= target.text().size())
      throw std::out_of_range("subword " + std::to_string(i) + " lies past the end of the target text");
    if(isAsciiSpace(target.text()[pos]) && i > ranges.back().begin) {
      ranges.back().end = i;
      ranges.push_back({i, i});
    }
  }
  ranges.back().end = n - 1;
  return ranges;
}

// Log-probabilities -1, -3, -2 with words {0, 2} and {2, 3} give the rows {-2, -3, 2, -2} and {-2,
// -2, 1, -2}.
WordFeatures extractWordFeatures(const std::vector<ByteRange>& words, const std::vector<float>& logProbs) {
  WordFeatures f;
  if(words.empty())
    return f;
  f.rows = words.size();
  f.columns = 4;
  f.values.assign(f.rows * 4, 0.f);
  float total = 0.f;
  std::size_t counted = 0;
  for(std::size_t r = 0; r < words.size(); ++r) {
    std::size_t b = words[r].begin, e = words[r].end;
    // An empty range would divide by zero; its first three features stay 0.
    if(b >= e)
      continue;
    float sum = 0.f, minimum = std::numeric_limits<float>::max();
    for(std::size_t k = b; k < e; ++k) {
      sum += logProbs[k];
      if(logProbs[k] <= minimum)
        minimum = logProbs[k];
      total += logProbs[k];
      ++counted;
    }
    f.values[r * 4 + 0] = sum / float(e - b);
    f.values[r * 4 + 1] = minimum;
    f.values[r * 4 + 2] = float(e - b);
  }
  if(counted == 0)
    return WordFeatures();
  // The end of the last range equals the subword count when the ranges start at 0 and leave no
  // gaps, as groupSubwordsIntoWords makes them.
  float sentenceMean = total / float(words.back().end);
  for(std::size_t r = 0; r < f.rows; ++r)
    f.values[r * 4 + 3] = sentenceMean;
  return f;
}

SentenceQuality UnsupervisedQualityEstimator::scoreSentence(const std::vector<float>& logProbs,
                                                            const SegmentedText& target,
                                                            std::size_t sentence) const {
  SentenceQuality q;
  q.wordTokenRanges = groupSubwordsIntoWords(logProbs, target, sentence);
  for(const auto& r : q.wordTokenRanges) {
    float sum = 0.f;
    for(std::size_t k = r.begin; k < r.end; ++k)
      sum += logProbs[k];
    q.wordScores.push_back(sum / float(r.end - r.begin));
  }
  q.sentenceScore = meanOf(q.wordScores);
  return q;
}

LogisticRegressorQualityEstimator::LogisticRegressorQualityEstimator(const Values& stds,
                                                                     const Values& means,
                                                                     const Values& coefficients,
                                                                     float intercept)
    : stds_(stds), means_(means), coefficients_(coefficients), intercept_(intercept) {
  // The term coefficient * (x - mean) / std is split into a scaled coefficient and a share of one
  // constant offset, so scoring does not divide by the stds again. The stds must not be 0;
  // fromAlignedMemory refuses such a buffer.
  for(std::size_t i = 0; i < kFeatures; ++i) {
    scaledCoefficients_[i] = coefficients_[i] / stds_[i];
    meanOffset_ += scaledCoefficients_[i] * means_[i];
  }
}

// The layout is 8 bytes of magic, 8 of count, then n stds, n means, n coefficients and the
// intercept as 4-byte floats. With n = 4 the intercept sits at byte 64 and the buffer is exactly
// 68 bytes.
LogisticRegressorQualityEstimator LogisticRegressorQualityEstimator::fromAlignedMemory(const AlignedVector& buffer) {
  LOG(info, "[data] Loading Quality Estimator model from buffer");
  const char* p = buffer.data();
  std::uint64_t size = buffer.size();
  ABORT_IF(size < 16, "Quality estimation file too small");
  ABORT_IF(readU64(p) != kQualityMagic, "Incorrect magic bytes for quality estimation file");
  std::uint64_t n = readU64(p + 8);
  ABORT_IF(n == 0, "The number of lr parameter dimension cannot be equal or less than zero");
  // Checked before the size, whose 20 + 12n wraps for huge n and could match a short buffer.
  ABORT_IF(n != kFeatures,
           "The quality estimation model has {} features, but exactly {} are supported",
           n,
           kFeatures);
  std::uint64_t expected = 20 + 12 * n;
  ABORT_IF(size != expected, "QE header claims file size should be {} bytes but file is {} bytes", expected, size);
  float intercept = readFloat(p + 16 + 12 * n);
  Values stds, means, coefficients;
  for(std::size_t i = 0; i < n; ++i) {
    stds[i] = readFloat(p + 16 + 4 * i);
    ABORT_IF(stds[i] == 0.f, "Invalid stds");
    means[i] = readFloat(p + 16 + 4 * (n + i));
    coefficients[i] = readFloat(p + 16 + 4 * (2 * n + i));
  }
  return LogisticRegressorQualityEstimator(stds, means, coefficients, intercept);
}

SentenceQuality LogisticRegressorQualityEstimator::scoreSentence(const std::vector<float>& logProbs,
                                                                 const SegmentedText& target,
                                                                 std::size_t sentence) const {
  SentenceQuality q;
  q.wordTokenRanges = groupSubwordsIntoWords(logProbs, target, sentence);
  WordFeatures f = extractWordFeatures(q.wordTokenRanges, logProbs);
  for(std::size_t r = 0; r < f.rows; ++r) {
    float x = 0.f;
    for(std::size_t j = 0; j < kFeatures; ++j)
      x = x + scaledCoefficients_[j] * f.at(r, j);
    float z = (x - meanOffset_) + intercept_;
    // This is the log of 1 minus the logistic of z, so a larger z gives a lower score: z = 0
    // yields log(0.5), about -0.69.
    q.wordScores.push_back(std::log(1.f - 1.f / (std::exp(-z) + 1.f)));
  }
  q.sentenceScore = meanOf(q.wordScores);
  return q;
}

// Histories must be in the sentence order of response.target, since s indexes both.
void QualityEstimator::score(const Histories& histories, Response& response) const {
  for(std::size_t s = 0; s < histories.size(); ++s) {
    ABORT_IF(!histories[s], "A sentence has no search history");
    const auto hypothesis = std::get<1>(histories[s]->top());
    ABORT_IF(!hypothesis, "A search history holds no finished translation");
    response.qualityScores.push_back(scoreSentence(hypothesis->traceWordScores(), response.target, s));
  }
}

}  // namespace kestrune
}  // namespace valtren
