#pragma once

// Requests, batches and the cache only pass history handles around, never look inside them, so
// the tests use distinct handles over a stand-in object.

#include "history_cache.h"

#include <memory>

namespace valtren {
namespace kestrune {
namespace testing {

inline HistoryPtr fakeHistory() {
  auto tag = std::make_shared<int>(0);
  return HistoryPtr(tag, reinterpret_cast<History*>(tag.get()));
}

inline Words wordsOf(std::initializer_list<std::uint32_t> ids) {
  Words w;
  for(auto id : ids)
    w.push_back(Word::fromWordIndex(id));
  return w;
}

}  // namespace testing
}  // namespace kestrune
}  // namespace valtren
