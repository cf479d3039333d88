#pragma once

// Turns the best translation of every sentence of a request into its Response: the target text
// with byte ranges, joined as the options ask, plus quality scores and word alignments, and hands
// it to the caller's callback once.

#include "quality_estimator.h"
#include "response.h"
#include "vocabs.h"

#include "data/word.h"

#include <functional>
#include <memory>
#include <vector>

namespace valtren {
namespace kestrune {

typedef std::function<void(Response&&)> ResponseCallback;

// What the builder reads of one sentence's search result: the best hypothesis' target words, the
// score each word added, and each word's attention over the source words (empty rows when the
// search keeps no alignments). A history's top entry walks out to exactly these three lists.
struct BestTranslation {
  Words words;
  std::vector<float> wordScores;
  std::vector<std::vector<float>> softAlignments;
};

class ResponseBuilder {
public:
  ResponseBuilder(const ResponseOptions& options,
                  SegmentedText&& source,
                  const Vocabs& vocabs,
                  ResponseCallback callback,
                  std::shared_ptr<const QualityEstimator> qualityEstimator);

  // One entry per source sentence, in order. Runs once: the source and callback are spent. A
  // failure while building reaches the callback as a Response carrying the error.
  void build(std::vector<BestTranslation>&& sentences);
  // Answers with an error, unless the callback was called already.
  void fail(const std::string& message);

  void buildTranslatedText(const std::vector<BestTranslation>& sentences, Response& response) const;
  void collectAlignments(const std::vector<BestTranslation>& sentences, Response& response) const;
  void computeQuality(const std::vector<BestTranslation>& sentences, Response& response) const;

private:
  ResponseOptions options_;
  const Vocabs* vocabs_;
  ResponseCallback callback_;
  SegmentedText source_;
  std::shared_ptr<const QualityEstimator> qualityEstimator_;
  bool spent_ = false;
};

}  // namespace kestrune
}  // namespace valtren
