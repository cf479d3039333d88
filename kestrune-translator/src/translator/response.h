#pragma once

// What a translation hands back: source and target as segmented texts (sentence k of the target
// translates sentence k of the source), and the optional quality scores and word alignments.

#include "segmented_text.h"

#include <cstdint>
#include <string>
#include <vector>

namespace valtren {
namespace kestrune {

struct SentenceQuality {
  std::vector<float> wordScores;
  // Per scored word: [first token, one past its last token] as token positions in the sentence.
  std::vector<ByteRange> wordTokenRanges;
  float sentenceScore = 0.f;
};

// Row t: target word t; entry s: its attention weight on source word s of the same sentence.
typedef std::vector<std::vector<float>> Alignment;

struct Response {
  SegmentedText source;
  SegmentedText target;
  std::vector<SentenceQuality> qualityScores;
  std::vector<Alignment> alignments;
  // Set, and everything else left empty, when the text could not be translated.
  std::string error;

  bool ok() const { return error.empty(); }
};

enum ConcatStrategy : std::int32_t {
  KeepSourceGaps = 0,
  SingleSpace = 1,
};

struct ResponseOptions {
  bool qualityScores = false;
  bool alignment = false;
  bool HTML = false;
  std::int32_t concatStrategy = KeepSourceGaps;
};

}  // namespace kestrune
}  // namespace valtren
