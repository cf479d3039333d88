#pragma once

// Reads the best entry of each search history out into what the response builder needs.

#include "history_cache.h"
#include "response_builder.h"

#include <vector>

namespace valtren {
namespace kestrune {

// The top entry's words (end-of-sentence last), per-word score increments and soft alignments.
BestTranslation bestTranslationOf(const History& history);
std::vector<BestTranslation> bestTranslations(const Histories& histories);

}  // namespace kestrune
}  // namespace valtren
