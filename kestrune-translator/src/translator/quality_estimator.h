#pragma once

// Word and sentence scores for translated sentences. A word is a run of target subwords that
// starts at a subword whose text begins with whitespace; the end-of-sentence subword belongs to
// no word. Scores come from the subword log-probabilities of the best translation, either
// averaged (no quality model) or through a four-feature logistic regression read from a file.

#include "aligned_vector.h"
#include "history_cache.h"
#include "response.h"

#include <array>
#include <vector>

namespace valtren {
namespace kestrune {

// Row-major, `columns` floats per row.
struct WordFeatures {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> values;
  float at(std::size_t r, std::size_t c) const { return values[r * columns + c]; }
};

// Subword ranges [first, one past last) of the words of sentence `sentence` of `target`, from the
// log-probabilities of its n subwords (end-of-sentence last). A leading subword that begins with
// whitespace starts the first word rather than leaving an empty one before it.
std::vector<ByteRange> groupSubwordsIntoWords(const std::vector<float>& logProbs,
                                              const SegmentedText& target,
                                              std::size_t sentence);

// Per word: mean subword log-probability, minimum, subword count, and the sentence's mean.
WordFeatures extractWordFeatures(const std::vector<ByteRange>& words, const std::vector<float>& logProbs);

// One estimator serves every worker at once: scoring only reads it. The response builder walks
// the best hypothesis of each history for its per-word score increments and scores them here.
class QualityEstimator {
public:
  virtual ~QualityEstimator() = default;
  // Appends one SentenceQuality per history (sentence order) to `response`, whose target is built:
  // each from the per-word score increments of the history's best translation.
  void score(const Histories& histories, Response& response) const;
  virtual SentenceQuality scoreSentence(const std::vector<float>& logProbs,
                                        const SegmentedText& target,
                                        std::size_t sentence) const = 0;
};

class UnsupervisedQualityEstimator : public QualityEstimator {
public:
  SentenceQuality scoreSentence(const std::vector<float>& logProbs,
                                const SegmentedText& target,
                                std::size_t sentence) const override;
};

class LogisticRegressorQualityEstimator : public QualityEstimator {
public:
  static constexpr std::size_t kFeatures = 4;
  typedef std::array<float, kFeatures> Values;

  LogisticRegressorQualityEstimator(const Values& stds, const Values& means, const Values& coefficients, float intercept);

  // Reads the quality model file format; the buffer may be released afterwards.
  static LogisticRegressorQualityEstimator fromAlignedMemory(const AlignedVector& buffer);

  SentenceQuality scoreSentence(const std::vector<float>& logProbs,
                                const SegmentedText& target,
                                std::size_t sentence) const override;

private:
  Values stds_, means_, coefficients_;
  float intercept_;
  Values scaledCoefficients_;
  float meanOffset_ = 0.f;
};

}  // namespace kestrune
}  // namespace valtren
