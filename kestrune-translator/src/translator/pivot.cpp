/*
 * Merges two translation legs into one response and multiplies their alignments through the shared
 * intermediate text. combineResponses calls composeAlignments, which for each sentence has
 * remapAlignment recast the second leg's columns onto the first leg's target words and then sums
 * over those words. The sentence counts of both legs must agree.
 */
#include "pivot.h"

#include "common/logging.h"

#include <algorithm>

namespace valtren {
namespace kestrune {

Alignment remapAlignment(const std::vector<ByteRange>& firstWords,
                         const std::vector<ByteRange>& secondWords,
                         const Alignment& secondLeg) {
  const std::size_t rows = secondLeg.size();
  Alignment out(rows, std::vector<float>(firstWords.size(), 0.f));
  for(const auto& row : secondLeg)
    ABORT_IF(row.size() < secondWords.size(),
             "An alignment row has {} entries for {} intermediate words",
             row.size(),
             secondWords.size());
  // Both lists are walked in byte order. First words [0,4) and [4,10) against one second word
  // [0,10) of weight 1 get shares 0.4 and 0.6, because the cursor whose word ends first moves on
  // and the other stays.
  std::size_t j = 0, k = 0;
  while(j < firstWords.size() && k < secondWords.size()) {
    const ByteRange& a = firstWords[j];
    const ByteRange& b = secondWords[k];
    if(a.begin == b.begin && a.end == b.end) {
      for(std::size_t l = 0; l < rows; ++l)
        out[l][j] += secondLeg[l][k];
      ++j;
      ++k;
      continue;
    }
    // An empty word gives its whole weight to the word at the cursor; words that share no byte
    // exchange nothing. Neither happens while both cuttings tile the sentence.
    float share = 1.f;
    if(b.end > b.begin) {
      const std::size_t lo = std::max(a.begin, b.begin), hi = std::min(a.end, b.end);
      share = hi > lo ? float(hi - lo) / float(b.end - b.begin) : 0.f;
    }
    for(std::size_t l = 0; l < rows; ++l)
      out[l][j] += share * secondLeg[l][k];
    if(a.end == b.end) {
      ++j;
      ++k;
    } else if(a.end < b.end) {
      ++j;
    } else {
      ++k;
    }
  }
  // Second words left after the last first word are spread evenly, so a row keeps their weight:
  // 0.3 over three words adds 0.1 to each.
  if(j == firstWords.size() && !firstWords.empty()) {
    for(; k < secondWords.size(); ++k)
      for(std::size_t l = 0; l < rows; ++l)
        for(std::size_t q = 0; q < firstWords.size(); ++q)
          out[l][q] += secondLeg[l][k] / float(firstWords.size());
  }
  return out;
}

std::vector<Alignment> composeAlignments(const Response& first, const Response& second) {
  const std::size_t sentences = first.source.numSentences();
  ABORT_IF(first.alignments.size() != sentences || second.alignments.size() != sentences
               || second.source.numSentences() != sentences || first.target.numSentences() != sentences,
           "The two legs of a pivot translation differ in their sentences");
  std::vector<Alignment> out;
  out.reserve(sentences);
  for(std::size_t i = 0; i < sentences; ++i) {
    Alignment m = remapAlignment(first.target.wordRanges(i), second.source.wordRanges(i), second.alignments[i]);
    const Alignment& a1 = first.alignments[i];
    const std::size_t n = first.source.numWords(i);
    Alignment composed(m.size(), std::vector<float>(n, 0.f));
    // A remapped row {0.5, 0.5} with first-leg rows {1, 0} and {0.2, 0.8} gives {0.6, 0.4}.
    // Intermediate words without a first-leg row add nothing.
    for(std::size_t t = 0; t < m.size(); ++t)
      for(std::size_t p = 0; p < m[t].size() && p < a1.size(); ++p) {
        ABORT_IF(a1[p].size() < n, "An alignment row has {} entries for {} source words", a1[p].size(), n);
        for(std::size_t s = 0; s < n; ++s)
          composed[t][s] += m[t][p] * a1[p][s];
      }
    out.push_back(std::move(composed));
  }
  return out;
}

Response combineResponses(Response&& first, Response&& second) {
  Response out;
  // Composition reads texts of both legs, so it must come before the moves below.
  if(!first.alignments.empty())
    out.alignments = composeAlignments(first, second);
  out.source = std::move(first.source);
  out.target = std::move(second.target);
  out.qualityScores = std::move(second.qualityScores);
  return out;
}

}  // namespace kestrune
}  // namespace valtren
