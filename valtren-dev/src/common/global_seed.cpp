#include "common/global_seed.h"

#include <ctime>

namespace valtren {

GlobalSeed::operator std::uint64_t() const {
  static const std::uint64_t seed = static_cast<std::uint64_t>(std::time(nullptr));
  return seed;
}

const GlobalSeed globalSeed;

namespace {
// Takes the time before main at the latest.
[[maybe_unused]] const std::uint64_t takenAtStart = globalSeed;
}  // namespace

}  // namespace valtren
