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

namespace {

// The first or last code point of a UTF-8 text; 0 when there is none.
char32_t codePointAt(std::string_view text, bool last) {
  if(text.empty())
    return 0;
  std::size_t at = 0;
  if(last) {
    at = text.size() - 1;
    while(at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      --at;
  }
  unsigned char lead = static_cast<unsigned char>(text[at]);
  int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if(length == 0 || at + length > text.size())
    return 0xFFFD;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for(int k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return cp;
}

bool isSpace(char32_t cp) { return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0xA0 || cp == 0x3000; }

// Scripts written without spaces between words: Thai, Lao, Myanmar, Khmer, the CJK blocks with
// kana and their punctuation, fullwidth forms and the supplementary ideographs.
bool isUnspacedScript(char32_t cp) {
  return (cp >= 0x0E00 && cp <= 0x0EFF) || (cp >= 0x1000 && cp <= 0x109F) || (cp >= 0x1780 && cp <= 0x17FF)
         || (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFFEF)
         || (cp >= 0x20000 && cp <= 0x3FFFF);
}

}  // namespace

std::string_view pieceSeparator(std::string_view before, std::string_view after) {
  char32_t end = codePointAt(before, true), start = codePointAt(after, false);
  if(end == 0 || start == 0 || isSpace(end) || isSpace(start) || isUnspacedScript(end) || isUnspacedScript(start))
    return std::string_view();
  return " ";
}

void ResponseBuilder::buildTranslatedText(const Sentences& sentences, Response& response) const {
  const SegmentedText& source = response.source;
  std::string decoded;
  ByteRanges pieces;
  SegmentedText& target = response.target;
  std::string_view previous;  // the last sentence's text in the target, for the separator
  // A text without a sentence is all gap and comes back as it went in: its blank lines are lines.
  if(sentences.empty() && options_.concatStrategy == KeepSourceGaps)
    target.appendTrailingGap(source.gap(0));
  for(std::size_t i = 0; i < sentences.size(); ++i) {
    decoded.clear();
    pieces.clear();
    vocabs_->target()->decodeWithByteRanges(sentences[i]->words, decoded, pieces);
    std::string_view gap;
    switch(options_.concatStrategy) {
      case KeepSourceGaps:
        gap = source.gap(i);
        // Pieces of one cut sentence have nothing between them in the source; their translations
        // still need what separates words in the target.
        if(i > 0 && gap.empty() && !source.sentence(i - 1).empty() && !source.sentence(i).empty())
          gap = pieceSeparator(previous, decoded);
        break;
      case SingleSpace: gap = i == 0 ? std::string_view() : std::string_view(" "); break;
      default: ABORT("Unknown concat-strategy");
    }
    target.addSentence(gap, pieces.data(), pieces.data() + pieces.size());
    previous = target.sentence(i);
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
