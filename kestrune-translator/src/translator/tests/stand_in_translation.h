#pragma once

// Requests, batches and the cache only pass translation handles around, never look inside them,
// so the tests use distinct handles to empty translations.

#include "best_translation.h"

#include "data/word.h"

#include <memory>

namespace valtren {
namespace kestrune {
namespace testing {

inline BestTranslationPtr standInTranslation() { return std::make_shared<const BestTranslation>(); }

inline Words wordsOf(std::initializer_list<std::uint32_t> ids) {
  Words w;
  for(auto id : ids)
    w.push_back(Word::fromWordIndex(id));
  return w;
}

}  // namespace testing
}  // namespace kestrune
}  // namespace valtren
