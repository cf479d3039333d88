#include "tensors/cpu/heap_partial_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace valtren {
namespace {

TEST(HeapPartialSort, KeepsTheBestFirstAndLeavesTheRestAsAPermutation) {
  std::mt19937 rng(3);
  for(std::size_t n : {1, 2, 7, 64, 129})
    for(std::size_t keep : {std::size_t(0), std::size_t(1), n / 2, n}) {
      std::vector<float> s(n);
      for(auto& x : s)
        x = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
      std::vector<std::uint32_t> p(n);
      std::iota(p.begin(), p.end(), 0u);
      cpu::heapPartialSort(p.data(), n, keep, [&](std::uint32_t x, std::uint32_t y) { return s[x] > s[y]; });

      std::vector<float> sorted = s;
      std::sort(sorted.begin(), sorted.end(), std::greater<float>());
      for(std::size_t j = 0; j < keep; ++j)
        ASSERT_EQ(s[p[j]], sorted[j]) << "n=" << n << " keep=" << keep << " j=" << j;
      std::vector<std::uint32_t> all = p;
      std::sort(all.begin(), all.end());
      for(std::size_t j = 0; j < n; ++j)
        ASSERT_EQ(all[j], j);
    }
}

#if defined(__GLIBCXX__)
// The standard library of this toolchain implements the same heap steps, so on heavily tied
// data it must produce the very same order, also when every round starts from the previous one.
// (Keeping nothing is left out: the library still moves elements then, the selection does not.)
TEST(HeapPartialSort, OrdersTiesLikeTheHeapStepsOfThisToolchainsLibrary) {
  std::mt19937 rng(4);
  for(std::size_t n : {2, 3, 5, 8, 13, 31, 100})
    for(std::size_t keep = 1; keep <= n; keep += (n < 10 ? 1 : 7)) {
      std::vector<std::uint32_t> ours(n), theirs(n);
      std::iota(ours.begin(), ours.end(), 0u);
      std::iota(theirs.begin(), theirs.end(), 0u);
      for(int round = 0; round < 4; ++round) {
        std::vector<int> s(n);
        for(auto& x : s)
          x = std::uniform_int_distribution<int>(0, 3)(rng);
        auto better = [&](std::uint32_t x, std::uint32_t y) { return s[x] > s[y]; };
        cpu::heapPartialSort(ours.data(), n, keep, better);
        std::partial_sort(theirs.begin(), theirs.begin() + keep, theirs.end(), better);
        ASSERT_EQ(ours, theirs) << "n=" << n << " keep=" << keep << " round=" << round;
      }
    }
}
#endif

}  // namespace
}  // namespace valtren
