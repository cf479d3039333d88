#pragma once

// Joining the two legs of a translation through an intermediate language into one Response: the
// first leg's source, the second leg's target and quality scores, and alignments composed across
// the intermediate text, whose words the two models may cut differently.

#include "response.h"

#include <vector>

namespace valtren {
namespace kestrune {

Response combineResponses(Response&& first, Response&& second);

// One alignment per sentence: rows are the final target words, entries the source words.
std::vector<Alignment> composeAlignments(const Response& first, const Response& second);

// Moves the columns of `secondLeg` (one per word of `secondWords`) onto the words of
// `firstWords`, both byte ranges of one intermediate sentence: a word shared by both keeps its
// weight, a word that straddles several is shared out by the bytes they have in common.
Alignment remapAlignment(const std::vector<ByteRange>& firstWords,
                         const std::vector<ByteRange>& secondWords,
                         const Alignment& secondLeg);

}  // namespace kestrune
}  // namespace valtren
