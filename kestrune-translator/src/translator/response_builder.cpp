#include "response_builder.h"

#include "common/logging.h"

namespace valtren {
namespace kestrune {

ResponseBuilder::ResponseBuilder(const ResponseOptions& options,
                                 SegmentedText&& source,
                                 const Vocabs& vocabs,
                                 ResponseCallback callback,
                                 std::shared_ptr<const QualityEstimator> qualityEstimator)
    : options_(options),
      vocabs_(&vocabs),
      callback_(std::move(callback)),
      source_(std::move(source)),
      qualityEstimator_(std::move(qualityEstimator)) {}

void ResponseBuilder::build(const BestTranslations& sentences) {
  Sentences view;
  view.reserve(sentences.size());
  for(const auto& s : sentences)
    view.push_back(s.get());
  buildFrom(view);
}

void ResponseBuilder::build(std::vector<BestTranslation>&& sentences) {
  Sentences view;
  view.reserve(sentences.size());
  for(const auto& s : sentences)
    view.push_back(&s);
  buildFrom(view);
}

void ResponseBuilder::buildFrom(const Sentences& sentences) {
  if(spent_)
    return;
  Response response;
  try {
    ABORT_IF(source_.numSentences() != sentences.size(), "Mismatch in source and translated sentences");
    for(const BestTranslation* s : sentences)
      ABORT_IF(!s, "A sentence has no translation");
    response.source = std::move(source_);
    buildTranslatedText(sentences, response);
    if(options_.qualityScores)
      computeQuality(sentences, response);
    // Restoring markup needs the alignments even when the caller did not ask for them.
    if(options_.alignment || options_.HTML)
      collectAlignments(sentences, response);
  } catch(const std::exception& e) {
    response = Response();
    response.error = e.what();
  }
  spent_ = true;
  callback_(std::move(response));
}

void ResponseBuilder::fail(const std::string& message) {
  if(spent_)
    return;
  spent_ = true;
  Response response;
  response.error = message;
  callback_(std::move(response));
}

void ResponseBuilder::buildTranslatedText(const Sentences& sentences, Response& response) const {
  const SegmentedText& source = response.source;
  std::string decoded;
  ByteRanges pieces;
  SegmentedText& target = response.target;
  for(std::size_t i = 0; i < sentences.size(); ++i) {
    decoded.clear();
    pieces.clear();
    vocabs_->target()->decodeWithByteRanges(sentences[i]->words, decoded, pieces);
    std::string_view gap;
    switch(options_.concatStrategy) {
      case KeepSourceGaps: gap = source.gap(i); break;
      case SingleSpace: gap = i == 0 ? std::string_view() : std::string_view(" "); break;
      default: ABORT("Unknown concat-strategy");
    }
    target.addSentence(gap, pieces.data(), pieces.data() + pieces.size());
    if(options_.concatStrategy == KeepSourceGaps && i + 1 == sentences.size())
      target.appendTrailingGap(source.gap(i + 1));
  }
}

void ResponseBuilder::collectAlignments(const Sentences& sentences, Response& response) const {
  for(const BestTranslation* s : sentences)
    response.alignments.push_back(s->softAlignments);
}

void ResponseBuilder::computeQuality(const Sentences& sentences, Response& response) const {
  for(std::size_t s = 0; s < sentences.size(); ++s)
    response.qualityScores.push_back(qualityEstimator_->scoreSentence(sentences[s]->wordScores, response.target, s));
}

}  // namespace kestrune
}  // namespace valtren
