#pragma once

// What the response builder reads of one sentence's search result, and what the translation cache
// keeps of it: the best hypothesis alone, read out of the search history once, on the worker.

#include "data/word.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace valtren {

class History;

namespace kestrune {

// The best hypothesis' target words (end-of-sentence last), the score each word added, and each
// word's attention over the source words (empty rows when the search keeps no alignments).
struct BestTranslation {
  Words words;
  std::vector<float> wordScores;
  std::vector<std::vector<float>> softAlignments;
};

// Shared, and never changed once made: a request and the cache may hold the same one.
typedef std::shared_ptr<const BestTranslation> BestTranslationPtr;
typedef std::vector<BestTranslationPtr> BestTranslations;

// Read out with every list at its exact size.
BestTranslation bestTranslationOf(const History& history);
BestTranslations bestTranslations(const std::vector<std::shared_ptr<History>>& histories);

// The heap bytes one allocation of `bytes` occupies: the allocator's 8-byte header, rounded up to
// its 16-byte granule, at least its 32-byte smallest chunk; nothing for no bytes.
std::size_t heapBlockBytes(std::size_t bytes);
// Everything a translation made by bestTranslations holds: its own block (shared with the
// reference counts) and the blocks of its lists, by capacity.
std::size_t footprintBytes(const BestTranslation& translation);

}  // namespace kestrune
}  // namespace valtren
