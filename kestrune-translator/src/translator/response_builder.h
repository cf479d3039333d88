#pragma once

// Turns the best translation of every sentence of a request into its Response: the target text
// with byte ranges, joined as the options ask, plus quality scores and word alignments, and hands
// it to the caller's callback once.

#include "best_translation.h"
#include "quality_estimator.h"
#include "response.h"
#include "vocabs.h"

#include "data/word.h"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace valtren {
namespace kestrune {

typedef std::function<void(Response&&)> ResponseCallback;

// What goes between the translations of two pieces of one cut source sentence: a space, unless
// either side is empty, already has white space there, or is in a script written without spaces.
std::string_view pieceSeparator(std::string_view before, std::string_view after);

class ResponseBuilder {
public:
  ResponseBuilder(const ResponseOptions& options,
                  SegmentedText&& source,
                  const Vocabs& vocabs,
                  ResponseCallback callback,
                  std::shared_ptr<const QualityEstimator> qualityEstimator);

  // One entry per source sentence, in order. Runs once: the source and callback are spent. A
  // failure while building reaches the callback as a Response carrying the error.
  void build(const BestTranslations& sentences);
  void build(std::vector<BestTranslation>&& sentences);
  // Answers with an error, unless the callback was called already.
  void fail(const std::string& message);

private:
  typedef std::vector<const BestTranslation*> Sentences;

  void buildFrom(const Sentences& sentences);
  void buildTranslatedText(const Sentences& sentences, Response& response) const;
  void collectAlignments(const Sentences& sentences, Response& response) const;
  void computeQuality(const Sentences& sentences, Response& response) const;

  ResponseOptions options_;
  const Vocabs* vocabs_;
  ResponseCallback callback_;
  SegmentedText source_;
  std::shared_ptr<const QualityEstimator> qualityEstimator_;
  bool spent_ = false;
};

}  // namespace kestrune
}  // namespace valtren
