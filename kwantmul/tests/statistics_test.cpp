/*
 * Tests the largest magnitude and the mean with standard deviation at the level under test. Float
 * addition depends on its order, so the mean and deviation are compared exactly with a scalar
 * model that adds in the same lanes as the vector code. Every test walks the one table and skips
 * other levels. Fixed seeds make the input repeatable, and a final test uses values whose results
 * are exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kwantmul/tests/levels.h"
#include "kwantmul/quantize.h"
#include "kwantmul/tests/quantize_model.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace {

KWANTMUL_LEVEL_SUITE(StatisticsAtLevel);


struct Statistics {
  const char* name;
  CPUType level;
  // Floats per register at this level. MeanStdModel needs it to add in the same order, as a
  // different lane count can change the last bits.
  unsigned lanes;
  float (*maxAbsolute)(const float*, const float*);
  MeanDeviation (*meanStd)(const float*, const float*, bool);
};

const Statistics kStatistics[] = {
    {"sse2", CPUType::SSE2, 4, sse2::MaxAbsolute, sse2::VectorMeanStd},
    {"avx2", CPUType::AVX2, 8, avx2::MaxAbsolute, avx2::VectorMeanStd},
    {"avx512bw", CPUType::AVX512BW, 16, avx512bw::MaxAbsolute, avx512bw::VectorMeanStd},
};

// Element i is summed by lane i % lanes in order; lanes are then folded upper half onto lower.
MeanDeviation MeanStdModel(const float* x, size_t n, unsigned lanes, bool absolute) {
  std::vector<float> sum(lanes, 0.0f), squares(lanes, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    const float v = absolute ? std::fabs(x[i]) : x[i];
    // The square is rounded before it is added. A fused multiply-add rounds once and could differ
    // in the last bit, which the exact comparison would report.
    const float square = v * v;
    sum[i % lanes] = sum[i % lanes] + v;
    squares[i % lanes] = squares[i % lanes] + square;
  }
  // With 8 lanes, lanes 4 to 7 are added onto 0 to 3, then 2 and 3 onto 0 and 1, then 1 onto 0.
  // The total ends in lane 0.
  for (unsigned half = lanes / 2; half >= 1; half /= 2) {
    for (unsigned l = 0; l < half; ++l) {
      sum[l] = sum[l] + sum[l + half];
      squares[l] = squares[l] + squares[l + half];
    }
  }
  const float count = static_cast<float>(n);
  const float mean = sum[0] / count;
  const float meanSquare = mean * mean;
  // Divides by n, not n - 1. Rounding can make the difference slightly negative for nearly equal
  // values, and the root is then NaN.
  return {mean, std::sqrt(squares[0] / count - meanSquare)};
}

std::vector<float> Normal(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.3f, 2.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(gen);
  return v;
}

// Covers lengths around 4, 8 and 16 lanes. 1001 leaves one element over at 4 or 8 lanes and nine
// at 16.
const size_t kCounts[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 33, 64, 100, 1001};

// Ranges starting one float past an aligned position, of every awkward length.
TEST_P(StatisticsAtLevel, MaxAbsoluteAtEveryLevelIsTheLargestMagnitude) {
  for (const auto& s : kStatistics) {
    if (s.level != GetParam()) continue;
    for (size_t n : kCounts) {
      SCOPED_TRACE(std::string(s.name) + " n " + std::to_string(n));
      std::vector<float> data = Normal(n + 1, static_cast<uint32_t>(n));
      // Starting from 0 also gives the expected answer for an empty range. data[0] lies outside
      // the range and is left out.
      float expected = 0.0f;
      for (size_t i = 1; i <= n; ++i) expected = std::fmax(expected, std::fabs(data[i]));
      EXPECT_EQ(s.maxAbsolute(data.data() + 1, data.data() + 1 + n), expected);
      if (n > 1) {
        // The largest magnitude in the last element is found by the partial step.
        data[n] = -1000.0f;
        // The range is data[1] to data[n], so index n is its last element. The planted value is
        // negative, so its sign must be dropped.
        EXPECT_EQ(s.maxAbsolute(data.data() + 1, data.data() + 1 + n), 1000.0f);
      }
    }
    const float small[] = {-3, 2, 0, 1};
    EXPECT_EQ(s.maxAbsolute(small, small + 4), 3.0f) << s.name;
  }
}

TEST_P(StatisticsAtLevel, MeanStdAtEveryLevelFollowsItsLaneOrder) {
  for (const auto& s : kStatistics) {
    if (s.level != GetParam()) continue;
    for (size_t n : kCounts) {
      // An empty range gives NaN, which never compares equal; the last test covers it.
      if (n == 0) continue;
      for (bool absolute : {false, true}) {
        SCOPED_TRACE(std::string(s.name) + " n " + std::to_string(n) + (absolute ? " absolute" : ""));
        const std::vector<float> data = Normal(n + 1, static_cast<uint32_t>(n + 5));
        const MeanDeviation got = s.meanStd(data.data() + 1, data.data() + 1 + n, absolute);
        const MeanDeviation want = MeanStdModel(data.data() + 1, n, s.lanes, absolute);
        EXPECT_EQ(got.mean, want.mean);
        // NaN is accepted only where the model produces it too.
        if (std::isnan(want.stddev)) {
          EXPECT_TRUE(std::isnan(got.stddev));
        } else {
          EXPECT_EQ(got.stddev, want.stddev);
        }
      }
    }
  }
}

TEST_P(StatisticsAtLevel, MeanStdOfAlternatingSignsAndEmptyRanges) {
  std::vector<float> alternating(16);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1.0f : 1.0f;
  for (const auto& s : kStatistics) {
    if (s.level != GetParam()) continue;
    // Eight values of each sign sum to 0 and their squares to 16, so the deviation is sqrt(16 / 16
    // - 0) = 1. As magnitudes the mean is 1 and the deviation sqrt(1 - 1) = 0.
    const MeanDeviation plain = s.meanStd(alternating.data(), alternating.data() + 16, false);
    EXPECT_EQ(plain.mean, 0.0f) << s.name;
    EXPECT_EQ(plain.stddev, 1.0f) << s.name;
    const MeanDeviation magnitudes = s.meanStd(alternating.data(), alternating.data() + 16, true);
    EXPECT_EQ(magnitudes.mean, 1.0f) << s.name;
    EXPECT_EQ(magnitudes.stddev, 0.0f) << s.name;
    const MeanDeviation empty = s.meanStd(alternating.data(), alternating.data(), false);
    EXPECT_TRUE(std::isnan(empty.mean) && std::isnan(empty.stddev)) << s.name;
    EXPECT_EQ(s.maxAbsolute(alternating.data(), alternating.data()), 0.0f) << s.name;
  }
}

}  // namespace
}  // namespace kwantmul
