/*
 * Checks the two bias-preparation kernels of each instruction level against scalar arithmetic.
 * Each test walks kMultiplyLevels and keeps the row that matches its parameter and has a
 * prepareBias kernel, so the SSE2 instance compares nothing. Matrices are built row-major,
 * rearranged by Prepared for the level's register width and passed one element off alignment.
 * Outputs start as NaN, so an element that a kernel leaves unwritten shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kwantmul/tests/levels.h"
#include "kwantmul/bias.h"
#include "kwantmul/tests/multiply_model.h"

namespace kwantmul {
namespace {

KWANTMUL_LEVEL_SUITE(PrepareBias8AtLevel);

using test::FirstDifference;
using test::kMultiplyLevels;
using test::Misaligned;
using test::MultiplyLevel;
using test::Prepared;
using test::RandomInts;
using test::Unquantize;

// Sums the row-major matrix before it is prepared, so the expected value does not depend on the
// register layout. The longest column here has 5 * 64 = 320 values of magnitude up to 127, far
// inside int32_t.
int32_t ColumnSum(const std::vector<int8_t>& b, size_t K, size_t N, size_t c) {
  int32_t s = 0;
  for (size_t r = 0; r < K; ++r) s += b[r * N + c];
  return s;
}

TEST_P(PrepareBias8AtLevel, WritesScaledColumnSumsAtEveryLevel) {
  // About -0.0176 and not a power of two, so scaling rounds and the bitwise comparison can tell
  // separate scale and add steps from a fused one.
  const float multiplier = -127.0f / ((127.0f / 3.2f) * (127.0f / 0.7f));
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam() || !level.prepareBias) continue;
    for (uint32_t steps : {0u, 1u, 2u, 5u}) {
      for (uint32_t cols : {8u, 24u, 256u}) {
        // Whole registers only. With 0 steps the matrix is empty and each sum is 0, which the
        // negative multiplier turns into -0.0; the kernel must produce that sign too.
        const uint32_t width = steps * level.bytes;
        SCOPED_TRACE(std::string(level.name) + " width " + std::to_string(width) + " cols " + std::to_string(cols));
        const auto b = RandomInts<int8_t>(size_t{width} * cols, -127, 127, width + cols);
        const Misaligned<int8_t> B = Prepared(b, width, cols, level.bytes);
        Misaligned<float> bias(cols);
        for (uint32_t c = 0; c < cols; ++c) bias[c] = 0.25f * static_cast<float>(c) - 3.0f;

        std::vector<float> scaled(cols), biased(cols);
        for (uint32_t c = 0; c < cols; ++c) {
          scaled[c] = Unquantize(ColumnSum(b, width, cols, c), multiplier);
          biased[c] = Unquantize(ColumnSum(b, width, cols, c), multiplier, bias[c]);
        }
        Misaligned<float> out(cols, NAN), outBias(cols, NAN);
        level.prepareBiasScale(B.data(), width, cols, ScaleAndStore(multiplier, out.data()));
        level.prepareBias(B.data(), width, cols, ScaleAddBiasAndStore(multiplier, bias.data(), outBias.data()));
        // FirstDifference compares bit patterns, so 0.0 and -0.0 count as different; -1 means that
        // all columns agree.
        EXPECT_EQ(FirstDifference(out.data(), scaled), -1);
        EXPECT_EQ(FirstDifference(outBias.data(), biased), -1);
      }
    }
  }
}

TEST_P(PrepareBias8AtLevel, ChosenColumns) {
  struct Case {
    const char* what;
    std::vector<int8_t> head;  // the first values of column 0
    int8_t rest;               // the remaining values of column 0; other columns are 0
    uint32_t width;
    float multiplier, bias;
    float scaled, biased;
  };
  // The results are exact by hand: 1 + 2 + 3 = 6, times -0.5 is -3, plus 1 is -2; 64 * -127 =
  // -8128; 1024 * 127 = 130048, which no 16-bit running sum could hold.
  const Case cases[] = {
      {"zeros", {}, 0, 64, 2.0f, 1.5f, 0.0f, 1.5f},
      {"zeros, negative multiplier", {}, 0, 64, -2.0f, 1.5f, -0.0f, 1.5f},
      {"sum 6", {1, 2, 3}, 0, 64, -0.5f, 1.0f, -3.0f, -2.0f},
      {"all -127", {}, -127, 64, 1.0f, 0.0f, -8128.0f, -8128.0f},
      {"all 127, long", {}, 127, 1024, 1.0f, 0.0f, 130048.0f, 130048.0f},
  };
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam() || !level.prepareBias) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(level.name) + " " + c.what);
      constexpr uint32_t cols = 8;
      std::vector<int8_t> b(size_t{c.width} * cols, 0);
      // Only column 0 gets values; the other seven stay 0 and their result must be the bias alone.
      for (size_t r = 0; r < c.width; ++r) b[r * cols] = r < c.head.size() ? c.head[r] : c.rest;
      const Misaligned<int8_t> B = Prepared(b, c.width, cols, level.bytes);
      const Misaligned<float> bias(cols, c.bias);
      Misaligned<float> out(cols, NAN), outBias(cols, NAN);
      level.prepareBiasScale(B.data(), c.width, cols, ScaleAndStore(c.multiplier, out.data()));
      level.prepareBias(B.data(), c.width, cols, ScaleAddBiasAndStore(c.multiplier, bias.data(), outBias.data()));
      EXPECT_EQ(out[0], c.scaled);
      // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign of zero needs its own check.
      EXPECT_EQ(std::signbit(out[0]), std::signbit(c.scaled));
      EXPECT_EQ(outBias[0], c.biased);
      EXPECT_EQ(outBias[7], c.bias);
    }
  }
}

// With the bias row made for it, the shifted product gives the signed product plus bias. Unit
// and power-of-two scales keep every float step exact, and values small enough that neither
// product saturates make the integer totals agree at every level.
TEST_P(PrepareBias8AtLevel, ShiftedProductWithItsBiasEqualsTheSignedProductWithBias) {
  constexpr uint32_t rows = 17, cols = 24;
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam() || !level.prepareBias) continue;
    for (const float unquant : {1.0f, 0.015625f}) {
      SCOPED_TRACE(std::string(level.name) + " unquant " + std::to_string(unquant));
      const uint32_t width = 3 * level.bytes;
      // Values within 20 keep a signed byte pair at 800 or less, or 2400 over the three steps.
      // Shifted values reach 147, so a pair there is at most 2 * 147 * 20 = 5880, also below
      // 32767.
      const auto a = RandomInts<int8_t>(size_t{rows} * width, -20, 20, 11);
      const auto b = RandomInts<int8_t>(size_t{width} * cols, -20, 20, 12);
      std::vector<uint8_t> shifted(a.size());
      for (size_t i = 0; i < a.size(); ++i) shifted[i] = static_cast<uint8_t>(a[i] + 127);
      const Misaligned<int8_t> B = Prepared(b, width, cols, level.bytes);
      Misaligned<float> bias(cols);
      for (uint32_t c = 0; c < cols; ++c) bias[c] = static_cast<float>(c) - 7.5f;

      Misaligned<float> corrected(cols), viaShift(size_t{rows} * cols, NAN), viaSigned(size_t{rows} * cols, NAN);
      // The shift adds 127 times the column sum of B to each product, and this bias row takes it
      // away again. For a = 2 and b = 3, (2 + 127) * 3 = 387, and 387 - 127 * 3 = 6 = 2 * 3.
      level.prepareBias(B.data(), width, cols, ScaleAddBiasAndStore(-127.0f * unquant, bias.data(), corrected.data()));
      level.multiplyShift8(shifted.data(), B.data(), rows, width, cols,
                           ScaleAddBiasAndStore(unquant, corrected.data(), viaShift.data()));
      level.multiply8Bias(a.data(), B.data(), rows, width, cols, ScaleAddBiasAndStore(unquant, bias.data(), viaSigned.data()));
      // Element 0 of the storage is the padding that causes the misalignment, so the results start
      // at index 1.
      const std::vector<float> want(viaSigned.storage.begin() + 1, viaSigned.storage.end());
      EXPECT_EQ(FirstDifference(viaShift.data(), want), -1);
    }
  }
}

TEST_P(PrepareBias8AtLevel, SizesThatDoNotFillWholeRegistersAreRefused) {
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam() || !level.prepareBias) continue;
    struct Sizes {
      uint32_t width, cols;
      const char* names;
    };
    // Half a register and a register plus 4 bytes break the width rule, and 12 columns break the
    // multiple of 8. The exception text must contain the name of the offending argument.
    for (const Sizes s : {Sizes{level.bytes / 2, 8, "width"}, Sizes{level.bytes + 4, 8, "width"},
                          Sizes{level.bytes, 12, "B_cols"}}) {
      SCOPED_TRACE(std::string(level.name) + " width " + std::to_string(s.width) + " cols " + std::to_string(s.cols));
      const Misaligned<int8_t> B(size_t{s.width} * s.cols);
      const Misaligned<float> bias(s.cols, 1.0f);
      Misaligned<float> out(s.cols, NAN);
      try {
        level.prepareBias(B.data(), s.width, s.cols, ScaleAddBiasAndStore(1, bias.data(), out.data()));
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(s.names), std::string::npos) << e.what();
      }
      EXPECT_THROW(level.prepareBiasScale(B.data(), s.width, s.cols, ScaleAndStore(1, out.data())),
                   std::invalid_argument);
      // Still NaN after both calls, so the sizes are checked before anything is stored.
      for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(std::isnan(out[i]));
    }
  }
}

}  // namespace
}  // namespace kwantmul
