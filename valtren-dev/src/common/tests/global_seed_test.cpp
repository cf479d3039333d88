#include "common/global_seed.h"

#include <gtest/gtest.h>

#include <ctime>
#include <type_traits>

namespace valtren {
namespace {

// Read by a static initialiser of this file, which may well run before the seed's own file's.
const std::uint64_t seedAtStart = globalSeed;

TEST(GlobalSeed, IsSetForEarlierStaticInitialisersAndNeverChanges) {
  EXPECT_GT(seedAtStart, 1700000000u);  // a calendar time, not the zero of an uninitialised value
  EXPECT_LE(seedAtStart, static_cast<std::uint64_t>(std::time(nullptr)));
  EXPECT_EQ(static_cast<std::uint64_t>(globalSeed), seedAtStart);
  static_assert(!std::is_assignable<const GlobalSeed&, std::uint64_t>::value, "the seed can be reassigned");
}

}  // namespace
}  // namespace valtren
