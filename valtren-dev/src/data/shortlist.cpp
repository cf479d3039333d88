/*
 * Finds a word's column by binary search over ascending ids; the base dump aborts unless
 * overridden.
 */
#include "data/shortlist.h"

#include "common/logging.h"

#include <algorithm>

namespace valtren {
namespace data {

std::uint32_t Shortlist::positionOf(std::uint32_t wordId) const {
  // In {2, 5, 9}, 6 lands on 9, so npos.
  auto it = std::lower_bound(indices_.begin(), indices_.end(), wordId);
  if(it == indices_.end() || *it != wordId)
    return npos;
  return static_cast<std::uint32_t>(it - indices_.begin());
}

void ShortlistGenerator::dump(const std::string& /*prefix*/) const {
  ABORT("Not implemented");
}

}  // namespace data
}  // namespace valtren
