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
  return best;
}

std::vector<BestTranslation> bestTranslations(const Histories& histories) {
  std::vector<BestTranslation> out;
  out.reserve(histories.size());
  for(const auto& h : histories) {
    ABORT_IF(!h, "A sentence has no search history");
    out.push_back(bestTranslationOf(*h));
  }
  return out;
}

}  // namespace kestrune
}  // namespace valtren
