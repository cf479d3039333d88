/*
 * Checks that picking columns out of a prepared B gives the same elements as picking the float
 * columns first and preparing those. The level's own prepareB produces both the source and the
 * expected result, so these tests show agreement with it rather than the layout itself. A second
 * helper passes bad lists and sizes, which must throw before any output is written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "kwantmul/tests/levels.h"
#include "kwantmul/tests/prepare_layout.h"
#include "kwantmul/tests/quantize_model.h"

namespace kwantmul {
namespace {

KWANTMUL_LEVEL_SUITE(SelectColumnsAtLevel);

using test::Preparer;

// Selecting from a prepared B gives exactly the prepared matrix of the chosen float columns.
template <class T, size_t n>
void CheckSelection(const Preparer<T> (&preparers)[n], CPUType at) {
  const uint32_t N = 24;
  // List lengths are multiples of 8 because the result is itself a prepared matrix. The lists mix
  // column groups, repeat columns, and include an empty one; order and repeats must be kept.
  const std::vector<std::vector<uint32_t>> lists = {
      {5, 17, 0, 8, 23, 1, 2, 3, 16, 9, 10, 11, 12, 13, 14, 15},
      {3, 9, 0, 0, 1, 2, 4, 5},  // a repeated column
      {23, 23, 23, 23, 23, 23, 23, 23, 7, 6, 5, 4, 3, 2, 1, 0, 22, 8, 19, 12, 20, 4, 4, 9},
      {},
  };
  for (const auto& p : preparers) {
    if (p.level != at) continue;
    for (uint32_t K : {p.W, 3 * p.W}) {
      const std::vector<float> b = test::AwkwardFloats(size_t{K} * N, K);
      // One element past an aligned start: the copy must not need register alignment.
      std::vector<T> preparedStorage(size_t{K} * N + 1);
      T* prepared = preparedStorage.data() + 1;
      p.prepareB(b.data(), prepared, 1.5f, K, N);
      for (const auto& cols : lists) {
        SCOPED_TRACE(std::string(p.name) + " K " + std::to_string(K) + " columns " + std::to_string(cols.size()));
        const uint32_t count = static_cast<uint32_t>(cols.size());
        std::vector<float> chosen(size_t{K} * count);
        // Column j of the reference is column cols[j] of b. In the second list, j = 1 takes column
        // 9 and j = 2 and 3 both take column 0.
        for (size_t r = 0; r < K; ++r)
          for (size_t j = 0; j < count; ++j) chosen[r * count + j] = b[r * N + cols[j]];
        std::vector<T> want(size_t{K} * count + 1);
        // An empty list leaves nothing to prepare, and the comparison loop below then runs zero
        // times. Only the guards are checked.
        if (count) p.prepareB(chosen.data(), want.data(), 1.5f, K, count);
        // One guard element in front and 64 behind, all holding 0x11, surround the result.
        std::vector<T> gotStorage(size_t{K} * count + 1 + 64, 0x11);
        T* got = gotStorage.data() + 1;
        // The list is passed as a begin and end pointer. For the empty list the two are equal.
        p.selectColumns(prepared, got, K, N, cols.data(), cols.data() + count);
        EXPECT_EQ(gotStorage[0], 0x11);
        for (size_t i = 0; i < size_t{K} * count; ++i) ASSERT_EQ(got[i], want[i]) << "element " << i;
        for (size_t i = size_t{K} * count + 1; i < gotStorage.size(); ++i)
          ASSERT_EQ(gotStorage[i], 0x11) << "written past the end";
      }
      // Every column in order reproduces the prepared matrix byte for byte.
      std::vector<uint32_t> all(N);
      // The identity list needs no reference from prepareB, since the source itself is the
      // expected result.
      std::iota(all.begin(), all.end(), 0u);
      std::vector<T> copy(size_t{K} * N);
      p.selectColumns(prepared, copy.data(), K, N, all.data(), all.data() + N);
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), prepared)) << p.name;
    }
  }
}

TEST_P(SelectColumnsAtLevel, Every16BitLevelCopiesTheChosenColumns) { CheckSelection(test::kPreparers16, GetParam()); }
TEST_P(SelectColumnsAtLevel, Every8BitLevelCopiesTheChosenColumns) { CheckSelection(test::kPreparers8, GetParam()); }

template <class T, size_t n>
void CheckSelectionRefusals(const Preparer<T> (&preparers)[n], CPUType at) {
  struct Case {
    const char* what;
    uint32_t registersOff;  // K = W * 2 + registersOff
    std::vector<uint32_t> cols;
  };
  // With N = 16 the valid columns are 0 to 15, so 16 is the first one out of range. The bad
  // columns come after valid ones, so a copy that checked each column only on reaching it would
  // already have written output.
  const Case cases[] = {
      {"column equal to N", 0, {0, 1, 2, 3, 4, 5, 6, 16}},
      {"column far beyond N", 0, {0, 1, 2, 3, 4000000, 5, 6, 7}},
      {"list not a multiple of 8", 0, {0, 1, 2}},
      {"K not a multiple of W", 1, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  const uint32_t N = 16;
  for (const auto& p : preparers) {
    if (p.level != at) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.what);
      const uint32_t K = 2 * p.W + c.registersOff;
      std::vector<T> in(size_t{K} * N, 1);
      // Room for 8 columns, the longest list used here. The input holds 1 and the output 7, so any
      // copied element is visible.
      std::vector<T> out(size_t{K} * 8, 7);
      EXPECT_THROW(p.selectColumns(in.data(), out.data(), K, N, c.cols.data(), c.cols.data() + c.cols.size()),
                   std::invalid_argument);
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](T v) { return v == 7; })) << "written before refusing";
    }
  }
}

TEST_P(SelectColumnsAtLevel, Every16BitLevelRefusesBadListsAndSizes) {
  CheckSelectionRefusals(test::kPreparers16, GetParam());
}
TEST_P(SelectColumnsAtLevel, Every8BitLevelRefusesBadListsAndSizes) {
  CheckSelectionRefusals(test::kPreparers8, GetParam());
}

}  // namespace
}  // namespace kwantmul
