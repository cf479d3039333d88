/*
 * Reads the best hypothesis out of a search history into plain lists, and estimates the heap
 * memory such a result occupies. The two halves depend on each other: the lists are trimmed when
 * read out, and the estimate goes by their capacity, so spare room would count as held.
 */
#include "best_translation.h"

#include "common/logging.h"
#include "translator/history.h"

namespace valtren {
namespace kestrune {

BestTranslation bestTranslationOf(const History& history) {
  NBestEntry top = history.top();
  const auto& hypothesis = std::get<1>(top);
  ABORT_IF(!hypothesis, "A search history holds no finished translation");
  BestTranslation best;
  best.words = hypothesis->traceWords();
  best.wordScores = hypothesis->traceWordScores();
  best.softAlignments = hypothesis->traceAlignments();
  // Kept for as long as the cache holds it: no spare capacity.
  best.words.shrink_to_fit();
  best.wordScores.shrink_to_fit();
  best.softAlignments.shrink_to_fit();
  for(auto& row : best.softAlignments)
    row.shrink_to_fit();
  return best;
}

BestTranslations bestTranslations(const std::vector<std::shared_ptr<History>>& histories) {
  BestTranslations out;
  out.reserve(histories.size());
  for(const auto& h : histories) {
    ABORT_IF(!h, "A sentence has no search history");
    out.push_back(std::make_shared<const BestTranslation>(bestTranslationOf(*h)));
  }
  return out;
}

std::size_t heapBlockBytes(std::size_t bytes) {
  if(bytes == 0)
    return 0;
  // Adding 23 and clearing the low four bits adds the header and rounds up: 24 bytes give 32, 25
  // give 48, and 1 gives 16, raised to 32 below.
  std::size_t block = (bytes + 8 + 15) & ~std::size_t(15);
  return block < 32 ? 32 : block;
}

std::size_t footprintBytes(const BestTranslation& t) {
  // make_shared puts the object behind its two reference counts and the control block's vtable.
  std::size_t bytes = heapBlockBytes(sizeof(BestTranslation) + 2 * sizeof(void*));
  bytes += heapBlockBytes(t.words.capacity() * sizeof(Word));
  bytes += heapBlockBytes(t.wordScores.capacity() * sizeof(float));
  bytes += heapBlockBytes(t.softAlignments.capacity() * sizeof(std::vector<float>));
  // Ten rows of ten floats add 48 bytes each, 480 in all, besides the outer block of row objects.
  for(const auto& row : t.softAlignments)
    bytes += heapBlockBytes(row.capacity() * sizeof(float));
  return bytes;
}

}  // namespace kestrune
}  // namespace valtren
