/*
 * Checks the multiply kernels of each instruction level against a scalar model, on random operands
 * and on hand-worked totals. A typical case draws plain row-major A and B, hands A and a
 * rearranged copy of B to a kernel, gives the plain B to the model, and compares the kernel's
 * floats with the model's integer totals after the same scaling and bias. Outputs start as NaN, so
 * an element that was skipped or wrongly written shows up. The last two tests work as a pair: one
 * checks the public entries at the running level, the other restarts this binary once under the
 * cap of its level.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kwantmul/tests/levels.h"
#include "kwantmul/multiply.h"
#include "kwantmul/select_columns.h"
#include "kwantmul/tests/multiply_model.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace {

// Each instance carries one CPU level as its parameter. The tests walk the level table and skip
// the entries whose level differs from GetParam(), so an instance calls only kernels of its own
// level.
KWANTMUL_LEVEL_SUITE(MultiplyAtLevel);

KWANTMUL_LEVEL_SUITE(MultiplyDispatchAtLevel);

using test::Accumulation;
using test::FirstDifference;
using test::kMultiplyLevels;
using test::Misaligned;
using test::MultiplyLevel;
using test::Prepared;
using test::RandomInts;
using test::Unquantize;

constexpr float kMultiplier = 0.0123f;

// Tests turn steps into a width by multiplying with the elements per register, so one list gives
// whole registers at each level. For example, 2 steps of 16-bit elements are 16 elements with
// 16-byte registers and 64 with 64-byte ones.
struct Size {
  uint32_t rows, steps, cols;  // steps: width in registers; 0 is an empty inner dimension
};

// Rows of one, a few and many (the widest kernels switch strategy with the row count), widths
// of one and several registers and beyond 2048 bytes, one and several column blocks.
std::vector<Size> Sizes() {
  // The loops give 5 * 4 * 3 = 60 sizes. Column counts stay multiples of 8 because the kernels
  // refuse others.
  std::vector<Size> sizes;
  for (uint32_t rows : {1, 3, 17, 40, 50})
    for (uint32_t steps : {0, 1, 2, 5})
      for (uint32_t cols : {8, 24, 256}) sizes.push_back({rows, steps, cols});
  // With 64-byte registers, 33 steps are 2112 bytes, just beyond 2048, and 32 steps are exactly
  // 2048. Narrower registers stay below that bound with the same entries.
  sizes.push_back({17, 33, 24});
  sizes.push_back({50, 33, 8});
  sizes.push_back({40, 32, 8});
  sizes.push_back({200, 2, 16});
  // One group of rows exactly, and rows past one run of the row panels (AVX2, narrow widths).
  sizes.push_back({8, 2, 24});
  sizes.push_back({300, 8, 24});
  return sizes;
}

// The generator is seeded by the caller, so a failing case sees the same values when it is run
// again.
std::vector<float> RandomBias(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// 8-bit B whose columns lean one way (even columns positive, odd negative, a tenth of the
// values flipped), so that several steps of large A drive the 16-bit sums into saturation.
std::vector<int8_t> LeaningB(size_t K, size_t N, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> magnitude(90, 127);
  std::uniform_int_distribution<int> flip(0, 9);
  std::vector<int8_t> b(K * N);
  for (size_t r = 0; r < K; ++r) {
    for (size_t c = 0; c < N; ++c) {
      // The two conditions are compared, not combined with "and". Column 0 with flip 4 gives true
      // == true, so +1, and with flip 0 it gives -1; column 1 with flip 4 gives false == true, so
      // -1, and with flip 0 it gives +1.
      const int sign = ((c % 2 == 0) == (flip(gen) != 0)) ? 1 : -1;
      // The magnitude ends at 127, so the product lies within -127..127 and the cast loses
      // nothing; -128 does not occur.
      b[r * N + c] = static_cast<int8_t>(sign * magnitude(gen));
    }
  }
  return b;
}

// Builds the trace text that identifies a failing size. Tests that declare a local struct Case
// hide this function inside their own scope.
std::string Case(const MultiplyLevel& level, uint32_t rows, uint32_t width, uint32_t cols, const char* data) {
  return std::string(level.name) + " rows " + std::to_string(rows) + " width " + std::to_string(width) + " cols " +
         std::to_string(cols) + " " + data;
}

// Runs both callback forms of a kernel and compares every output bit with the model's totals.
template <class Kernel, class KernelBias, class Total>
void ExpectBothForms(Kernel kernel, KernelBias kernelBias, uint32_t rows, uint32_t width, uint32_t cols,
                     Total total) {
  // Totals are stored row by row, so element i belongs to row i / cols and column i % cols.
  // Widening rows to size_t first keeps the product out of 32-bit arithmetic.
  std::vector<int32_t> totals(size_t{rows} * cols);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) totals[r * cols + c] = total(r, c);
  Misaligned<float> bias(cols);
  const std::vector<float> b = RandomBias(cols, rows * 7 + width + cols);
  std::copy(b.begin(), b.end(), bias.data());

  // A kernel with only the bias form passes nullptr here. The test must be "if constexpr": an
  // ordinary if would still compile the call on nullptr_t for that instantiation and fail to
  // build.
  if constexpr (!std::is_same_v<Kernel, std::nullptr_t>) {
    std::vector<float> want(totals.size());
    for (size_t i = 0; i < totals.size(); ++i) want[i] = Unquantize(totals[i], kMultiplier);
    // NaN marks elements not yet written. The expected values are finite, so a kernel that leaves
    // out an element cannot match by chance.
    Misaligned<float> out(want.size(), NAN);
    kernel(ScaleAndStore(kMultiplier, out.data()));
    // FirstDifference gives -1 when everything matches. The message indexes with that result,
    // which is fine only because the streamed part is evaluated solely when the expectation fails.
    const long at = FirstDifference(out.data(), want);
    EXPECT_EQ(at, -1) << "without bias, element " << at << ": " << out[at] << " instead of " << want[at];
  }
  std::vector<float> want(totals.size());
  // There is one bias per column, reused for each row: with 24 columns, element 25 is row 1,
  // column 1 and takes bias[1]. With no columns the loop body never runs, so the modulo by zero is
  // not reached.
  for (size_t i = 0; i < totals.size(); ++i) want[i] = Unquantize(totals[i], kMultiplier, bias[i % cols]);
  Misaligned<float> out(want.size(), NAN);
  kernelBias(ScaleAddBiasAndStore(kMultiplier, bias.data(), out.data()));
  const long at = FirstDifference(out.data(), want);
  EXPECT_EQ(at, -1) << "with bias, element " << at << ": " << out[at] << " instead of " << want[at];
}

// Two products of -32768 by -32768 already make 2^31, one more than int32 holds, so the full range
// exercises wrapping rather than clipping.
TEST_P(MultiplyAtLevel, Multiply16MatchesTheScalarModelAtEveryLevel) {
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam()) continue;
    const uint32_t W = level.bytes / 2;
    for (const auto [rows, steps, cols] : Sizes()) {
      const uint32_t width = steps * W;
      SCOPED_TRACE(Case(level, rows, width, cols, "full range"));
      // Full-range values, -32768 included: the totals wrap modulo 2^32.
      const auto a = RandomInts<int16_t>(size_t{rows} * width, -32768, 32767, rows + width);
      // The seed leaves out the row count, so sizes that differ only in rows are multiplied by the
      // same B.
      const auto b = RandomInts<int16_t>(size_t{width} * cols, -32768, 32767, width + cols);
      Misaligned<int16_t> A(a.size());
      std::copy(a.begin(), a.end(), A.data());
      // The kernel reads this rearranged copy while the model reads the plain b, so a mistake in
      // either the layout or the arithmetic makes the results differ.
      const Misaligned<int16_t> B = Prepared(b, width, cols, W);
      ExpectBothForms(
          [&](ScaleAndStore cb) { level.multiply16(A.data(), B.data(), rows, width, cols, cb); },
          [&](ScaleAddBiasAndStore cb) { level.multiply16Bias(A.data(), B.data(), rows, width, cols, cb); }, rows,
          width, cols, [&](size_t r, size_t c) { return test::Total16(a.data() + r * width, b, width, cols, c); });
    }
  }
}

TEST_P(MultiplyAtLevel, Multiply8MatchesTheScalarModelAtEveryLevel) {
  for (const MultiplyLevel& level : kMultiplyLevels) {
    // A level without 8-bit kernels has a null pointer here and must be skipped before any call.
    if (level.level != GetParam() || !level.multiply8) continue;
    const uint32_t W = level.bytes;
    for (const auto [rows, steps, cols] : Sizes()) {
      const uint32_t width = steps * W;
      // The random run mostly mixes signs; the large one makes sums build up in one direction. Two
      // products of at least 90 * 90 give 16200 or more per step, so three unflipped steps reach
      // at least 48600 and pass the 16-bit limit of 32767.
      for (const bool large : {false, true}) {
        SCOPED_TRACE(Case(level, rows, width, cols, large ? "large" : "random"));
        const auto a = large ? RandomInts<int8_t>(size_t{rows} * width, 90, 127, rows + width)
                             : RandomInts<int8_t>(size_t{rows} * width, -127, 127, rows + width);
        const auto b = large ? LeaningB(width, cols, width + cols)
                             : RandomInts<int8_t>(size_t{width} * cols, -127, 127, width + cols);
        Misaligned<int8_t> A(a.size());
        std::copy(a.begin(), a.end(), A.data());
        const Misaligned<int8_t> B = Prepared(b, width, cols, W);
        // The model takes the level as well as the operands, because saturation depends on how
        // many lanes share the sum and how they accumulate.
        ExpectBothForms(
            [&](ScaleAndStore cb) { level.multiply8(A.data(), B.data(), rows, width, cols, cb); },
            [&](ScaleAddBiasAndStore cb) { level.multiply8Bias(A.data(), B.data(), rows, width, cols, cb); }, rows,
            width, cols,
            [&](size_t r, size_t c) { return test::TotalSigned8(level, a.data() + r * width, b, width, cols, c); });
      }
    }
  }
}

// Here A is unsigned, 0 to 254, the range that -127..127 takes after adding 127. One pair of
// products can reach 2 * 254 * 127 = 64516, so a 16-bit sum may clip within a single step, unlike
// the signed case, whose pair stops at 32258.
TEST_P(MultiplyAtLevel, MultiplyShift8MatchesTheScalarModelAtEveryLevel) {
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam() || !level.multiplyShift8) continue;
    const uint32_t W = level.bytes;
    for (const auto [rows, steps, cols] : Sizes()) {
      const uint32_t width = steps * W;
      for (const bool large : {false, true}) {
        SCOPED_TRACE(Case(level, rows, width, cols, large ? "large" : "random"));
        // With A from 200 up and B at magnitude 90 or more, an unflipped pair is at least 2 * 200
        // * 90 = 36000, already over 32767.
        const auto a = RandomInts<uint8_t>(size_t{rows} * width, large ? 200 : 0, 254, rows + width);
        const auto b = large ? LeaningB(width, cols, width + cols)
                             : RandomInts<int8_t>(size_t{width} * cols, -127, 127, width + cols);
        Misaligned<uint8_t> A(a.size());
        std::copy(a.begin(), a.end(), A.data());
        const Misaligned<int8_t> B = Prepared(b, width, cols, W);
        // The shifted kernel takes only the bias callback, so nullptr leaves out the other form.
        ExpectBothForms(
            nullptr,
            [&](ScaleAddBiasAndStore cb) { level.multiplyShift8(A.data(), B.data(), rows, width, cols, cb); }, rows,
            width, cols,
            [&](size_t r, size_t c) { return test::TotalShifted8(level, a.data() + r * width, b, width, cols, c); });
      }
    }
  }
}

// Beyond some two million bytes of width the 32-bit lanes of the AVX512VNNI kernels saturate
// (a lane gains at most 2^16 per register step); the totals are still the lane-wise ones.
TEST(MultiplyTest, DotProductLanesSaturateOnlyForVeryWideRows) {
  // The entry is picked by position, so the assertion on its accumulation stops the test if the
  // table's order changes.
  const MultiplyLevel& level = kMultiplyLevels[4];
  ASSERT_EQ(level.accumulation, Accumulation::Dot32);
  // This test has no level parameter, so it has to ask the processor itself before running
  // instructions that may not exist there.
  if (!test::Runs(level.level)) GTEST_SKIP() << "no AVX512VNNI";
  struct Case {
    bool shifted;
    uint32_t width;
    int a, b;
  };
  // A lane adds four products per step: 4 * 127 * 127 = 64516 signed and 4 * 254 * 127 = 129032
  // shifted. Over 34000 and 17000 steps both come to 2193544000, a little more than 2^31 - 1 =
  // 2147483647, so shorter widths could stop reaching the bound.
  for (const Case c : {Case{false, 64 * 34000, 127, 127}, Case{false, 64 * 34000, -127, 127},
                       Case{true, 64 * 17000, 254, 127}, Case{true, 64 * 17000, 254, -127}}) {
    SCOPED_TRACE(std::string(c.shifted ? "shifted" : "signed") + " a " + std::to_string(c.a) + " b " +
                 std::to_string(c.b));
    // All 8 columns hold the same value, so the model's total for column 0 serves as the expected
    // value for each of them.
    const std::vector<int8_t> b(size_t{c.width} * 8, static_cast<int8_t>(c.b));
    const Misaligned<int8_t> B = Prepared(b, c.width, 8, 64);
    Misaligned<float> out(8, NAN);
    const Misaligned<float> bias(8, 0.0f);
    int32_t want;
    if (c.shifted) {
      const std::vector<uint8_t> a(c.width, static_cast<uint8_t>(c.a));
      // Multiplier 1 and bias 0 make the output the converted total itself.
      level.multiplyShift8(a.data(), B.data(), 1, c.width, 8, ScaleAddBiasAndStore(1.0f, bias.data(), out.data()));
      want = test::TotalDot32(a.data(), b, c.width, 8, 0);
    } else {
      const std::vector<int8_t> a(c.width, static_cast<int8_t>(c.a));
      level.multiply8(a.data(), B.data(), 1, c.width, 8, ScaleAndStore(1.0f, out.data()));
      want = test::TotalDot32(a.data(), b, c.width, 8, 0);
    }
    // Every lane clips at the int32 bound, and 16 of them wrap: 16 * (2^31 - 1) is -16 modulo
    // 2^32, 16 * -2^31 is 0.
    EXPECT_EQ(want, c.a * c.b > 0 ? -16 : 0);
    for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], static_cast<float>(want)) << "column " << j;
  }
}

// One row of A against 8 equal columns of B: where the 16-bit sums saturate, the total
// depends on the register width.
TEST_P(MultiplyAtLevel, SaturationDependsOnTheLevel) {
  // total is the expected integer sum of one output column, before conversion to float.
  struct Case {
    const char* level;
    bool shifted;
    uint32_t width;
    int a, b;
    int32_t total;
  };
  // The totals are literals, which keeps this test independent of the scalar model. From the same
  // 32 elements, ssse3 has 8 lanes that clip and gives 8 * 32767 = 262136, while avx2 has 16 lanes
  // of 32258 and gives 516128.
  const Case cases[] = {
      {"ssse3", false, 32, 127, 127, 262136},    // two steps of 32258 per lane clip at 32767
      {"avx2", false, 32, 127, 127, 516128},     // one step, exact
      {"ssse3", false, 32, -127, 127, -262144},  // clips at -32768
      {"avx2", false, 32, -127, 127, -516128},
      {"avx512bw", false, 64, 127, 127, 64 * 127 * 127},
      {"avx512vnni", false, 64, 127, 127, 64 * 127 * 127},
      {"avx512bw", false, 128, 127, 127, 32 * 32767},
      {"avx512vnni", false, 128, 127, 127, 128 * 127 * 127},
      {"ssse3", true, 16, 254, 127, 262136},  // every pair 64516 clips at 32767
      {"avx2", true, 32, 254, 127, 16 * 32767},
      {"avx512bw", true, 64, 254, 127, 32 * 32767},
      {"avx512vnni", true, 64, 254, 127, 64 * 254 * 127},
  };
  for (const Case& c : cases) {
    const MultiplyLevel* level = nullptr;
    for (const auto& l : kMultiplyLevels) {
      if (std::string(l.name) == c.level) level = &l;
    }
    // This runs before the level filter, so a name in the table that matches no level fails in
    // whichever instance reaches it.
    ASSERT_NE(level, nullptr);
    if (level->level != GetParam()) continue;
    SCOPED_TRACE(std::string(c.level) + (c.shifted ? " shifted" : " signed") + " a " + std::to_string(c.a));
    const std::vector<int8_t> b(size_t{c.width} * 8, static_cast<int8_t>(c.b));
    const Misaligned<int8_t> B = Prepared(b, c.width, 8, level->bytes);
    Misaligned<float> out(8, NAN);
    // Zero bias and multiplier 1 expose the total. The largest one listed, 128 * 127 * 127 =
    // 2064512, is below 2^24, so its float value is exact and EXPECT_EQ can be used.
    const Misaligned<float> bias(8, 0.0f);
    if (c.shifted) {
      Misaligned<uint8_t> A(c.width, static_cast<uint8_t>(c.a));
      level->multiplyShift8(A.data(), B.data(), 1, c.width, 8, ScaleAddBiasAndStore(1.0f, bias.data(), out.data()));
    } else {
      Misaligned<int8_t> A(c.width, static_cast<int8_t>(c.a));
      level->multiply8(A.data(), B.data(), 1, c.width, 8, ScaleAndStore(1.0f, out.data()));
    }
    for (size_t j = 0; j < 8; ++j) EXPECT_EQ(out[j], static_cast<float>(c.total)) << "column " << j;
  }
}

// The output step on chosen totals (a single product a * b in column 0): conversion rounds
// before the multiplier, and the product is rounded before the bias is added.
TEST_P(MultiplyAtLevel, OutputStepRoundsEachOperation) {
  // scaled is the expected output without bias, biased the one with it; both are written out by
  // hand.
  struct Case {
    int16_t a, b;
    float multiplier, bias;
    float scaled, biased;
  };
  // 24929 * 673 is 16777217, or 2^24 + 1. Carried unrounded, adding 1 would give 2^24 + 2, which a
  // float can hold, so the expected 2^24 shows that the conversion rounds first.
  const Case cases[] = {
      {0, 5, 2.0f, 1.25f, 0.0f, 1.25f},
      {0, 5, -2.0f, 0.5f, -0.0f, 0.5f},
      {3, 1, 0.5f, 1.0f, 1.5f, 2.5f},
      {24929, 673, 1.0f, 0.0f, 16777216.0f, 16777216.0f},  // 2^24 + 1 converts to 2^24
      {24929, 673, 1.0f, 1.0f, 16777216.0f, 16777216.0f},  // and adding 1 rounds back to even
      {7, 3, 1.0f / 3.0f, 1e-8f, 7.0f, 7.0f},
  };
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam()) continue;
    const uint32_t W = level.bytes / 2;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(level.name) + " a " + std::to_string(c.a) + " multiplier " +
                   std::to_string(c.multiplier));
      std::vector<int16_t> b(size_t{W} * 8, 0);
      // Only row 0, column 0 of B is set, and below only A[0], so column 0 totals a * b and the
      // other seven columns total zero.
      b[0] = c.b;
      const Misaligned<int16_t> B = Prepared(b, W, 8, W);
      Misaligned<int16_t> A(W, 0);
      A[0] = c.a;
      Misaligned<float> scaled(8, NAN), biased(8, NAN);
      const Misaligned<float> bias(8, c.bias);
      level.multiply16(A.data(), B.data(), 1, W, 8, ScaleAndStore(c.multiplier, scaled.data()));
      level.multiply16Bias(A.data(), B.data(), 1, W, 8, ScaleAddBiasAndStore(c.multiplier, bias.data(), biased.data()));
      // Repeats the output step in scalar arithmetic, as a check on the table as well as on the
      // kernel. The product is formed in int32, where two 16-bit factors cannot overflow.
      const float wantScaled = static_cast<float>(int32_t{c.a} * c.b) * c.multiplier;
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check; zero times -2
      // must give -0.0.
      EXPECT_EQ(std::signbit(scaled[0]), std::signbit(c.scaled));
      EXPECT_EQ(scaled[0], c.scaled);
      EXPECT_EQ(scaled[0], wantScaled);
      EXPECT_EQ(biased[0], c.biased);
      EXPECT_EQ(biased[1], c.bias);  // a zero total gives the bias itself
    }
  }
}

// Hands call(name, run, output) every kernel of a level, with the given sizes, over fresh
// misaligned buffers and an output of NaN.
template <class Call>
void ForEachKernel(const MultiplyLevel& level, uint32_t rows, uint32_t width, uint32_t cols, Call call) {
  // The 64 spare elements give even an empty product a real buffer, and max keeps one element per
  // row when the width is zero.
  const size_t n = size_t{rows} * std::max<uint32_t>(width, 1) + 64;
  Misaligned<int16_t> a16(n), b16(size_t{width} * cols + 64);
  Misaligned<int8_t> a8(n), b8(size_t{width} * cols + 64);
  Misaligned<uint8_t> u8(n);
  Misaligned<float> bias(cols + 64, 1.0f);
  // The kernel is not run here: call receives a closure and decides when to run it and whether to
  // catch. Both the closure and out are valid only until call returns, and each kernel gets a new
  // output.
  auto run = [&](const char* name, auto kernel) {
    // The spare floats after the last row stay NaN too, so a write past the product can be
    // noticed.
    Misaligned<float> out(size_t{rows} * cols + 64, NAN);
    call(name, [&] { kernel(out.data()); }, out);
  };
  run("Multiply16", [&](float* o) { level.multiply16(a16.data(), b16.data(), rows, width, cols, ScaleAndStore(1, o)); });
  run("Multiply16 bias", [&](float* o) {
    level.multiply16Bias(a16.data(), b16.data(), rows, width, cols, ScaleAddBiasAndStore(1, bias.data(), o));
  });
  // Without 8-bit kernels only the two 16-bit forms are handed over.
  if (!level.multiply8) return;
  run("Multiply8", [&](float* o) { level.multiply8(a8.data(), b8.data(), rows, width, cols, ScaleAndStore(1, o)); });
  run("Multiply8 bias", [&](float* o) {
    level.multiply8Bias(a8.data(), b8.data(), rows, width, cols, ScaleAddBiasAndStore(1, bias.data(), o));
  });
  run("MultiplyShift8", [&](float* o) {
    level.multiplyShift8(u8.data(), b8.data(), rows, width, cols, ScaleAddBiasAndStore(1, bias.data(), o));
  });
}

// Looks at the whole buffer, spare elements included. It is meaningful only for an output that was
// filled with NaN beforehand.
bool Untouched(const Misaligned<float>& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    if (!std::isnan(out[i])) return false;
  }
  return true;
}

TEST_P(MultiplyAtLevel, EmptyProductsWriteNothing) {
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam()) continue;
    // Covers no rows, no columns and neither. The width is valid in each case, so the calls must
    // return normally instead of throwing.
    for (const auto& [rows, cols] : {std::pair<uint32_t, uint32_t>{0, 16}, {3, 0}, {0, 0}}) {
      const uint32_t width = level.bytes;  // a whole register at both element sizes
      ForEachKernel(level, rows, width, cols, [&](const char* name, auto call, const Misaligned<float>& out) {
        SCOPED_TRACE(std::string(level.name) + " " + name + " rows " + std::to_string(rows));
        call();
        EXPECT_TRUE(Untouched(out));
      });
    }
  }
}

// Widths that are not whole registers and column counts that are not whole blocks would make
// the kernels read past the operands; they are refused before anything is written.
TEST_P(MultiplyAtLevel, SizesThatDoNotFillWholeRegistersAreRefused) {
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam()) continue;
    const uint32_t W16 = level.bytes / 2;
    struct Sizes {
      uint32_t width, cols;
    };
    // Each size breaks one rule only, the first two the width and the last two the column count.
    // With 16-byte registers they are 4x8, 12x8, 32x12 and 16x4, width by columns.
    for (const Sizes s : {Sizes{W16 / 2, 8}, Sizes{W16 + 4, 8}, Sizes{2 * level.bytes, 12}, Sizes{level.bytes, 4}}) {
      ForEachKernel(level, 2, s.width, s.cols, [&](const char* name, auto call, const Misaligned<float>& out) {
        // A prefix match, so it also covers "Multiply16 bias"; the 8-bit names do not start this
        // way.
        const bool is16 = std::string(name).rfind("Multiply16", 0) == 0;
        const uint32_t W = is16 ? W16 : level.bytes;
        if (s.width % W == 0 && s.cols % 8 == 0) return;  // these sizes fit this kernel
        SCOPED_TRACE(std::string(level.name) + " " + name + " width " + std::to_string(s.width) + " cols " +
                     std::to_string(s.cols));
        // The exception is caught by hand so that its text can be checked: it must name the
        // argument at fault, "width" or "B_cols". An exception of another type escapes and fails
        // the test.
        try {
          call();
          ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
          EXPECT_NE(std::string(e.what()).find(s.width % W != 0 ? "width" : "B_cols"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(Untouched(out));
      });
    }
  }
}

// Selecting columns of a prepared B and multiplying gives exactly those columns of the full
// product, in list order, repeats included.
TEST_P(MultiplyAtLevel, SelectedColumnsMultiplyLikeTheFullProduct) {
  // The list has 24 entries because the selection is then multiplied as a B of its own, whose
  // column count must be a multiple of 8. Columns 0, 6 and 7 occur twice, and 18, 20 and 21 are
  // left out.
  const std::vector<uint32_t> pick = {5, 17, 0, 8, 23, 1, 2, 3, 16, 9, 10, 11, 12, 13, 14, 15, 7, 7, 22, 0, 4, 19, 6, 6};
  constexpr uint32_t N = 24, rows = 3;
  struct Select {
    const char* level;
    decltype(SelectColumnsB16)::Fn select16;
    decltype(SelectColumnsB8)::Fn select8;
  };
  // Entries must stand in the order of kMultiplyLevels, since the loop pairs them by index and
  // asserts the names. ssse3 shares the 16-bit selection of sse2, and avx512vnni uses both
  // selections of avx512bw.
  const Select selects[] = {
      {"sse2", sse2::SelectColumnsB16, nullptr},
      {"ssse3", sse2::SelectColumnsB16, ssse3::SelectColumnsB8},
      {"avx2", avx2::SelectColumnsB16, avx2::SelectColumnsB8},
      {"avx512bw", avx512bw::SelectColumnsB16, avx512bw::SelectColumnsB8},
      {"avx512vnni", avx512bw::SelectColumnsB16, avx512bw::SelectColumnsB8},
  };
  // Builds the expected product from the full one: output column j of a row is column pick[j], so
  // j = 1 takes column 17.
  const auto columnsOf = [&](const Misaligned<float>& full) {
    std::vector<float> want;
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t c : pick) want.push_back(full[r * N + c]);
    return want;
  };
  for (size_t i = 0; i < std::size(selects); ++i) {
    const MultiplyLevel& level = kMultiplyLevels[i];
    ASSERT_EQ(std::string(level.name), selects[i].level);
    if (level.level != GetParam()) continue;
    SCOPED_TRACE(level.name);
    const uint32_t K16 = 3 * level.bytes / 2, K8 = 3 * level.bytes;
    const Misaligned<float> bias(N, 0.5f);
    // Every bias is 0.5, so the bias of the selected columns needs no reordering to match.
    const Misaligned<float> pickedBias(pick.size(), 0.5f);
    {
      const auto a = RandomInts<int16_t>(size_t{rows} * K16, -32768, 32767, 1);
      const auto b = RandomInts<int16_t>(size_t{K16} * N, -32768, 32767, 2);
      const Misaligned<int16_t> B = Prepared(b, K16, N, K16 / 3);
      Misaligned<int16_t> selected(size_t{K16} * pick.size());
      selects[i].select16(B.data(), selected.data(), K16, N, pick.data(), pick.data() + pick.size());
      Misaligned<float> full(rows * N), part(rows * pick.size());
      level.multiply16Bias(a.data(), B.data(), rows, K16, N, ScaleAddBiasAndStore(0.25f, bias.data(), full.data()));
      level.multiply16Bias(a.data(), selected.data(), rows, K16, pick.size(),
                           ScaleAddBiasAndStore(0.25f, pickedBias.data(), part.data()));
      EXPECT_EQ(FirstDifference(part.data(), columnsOf(full)), -1) << "16-bit";
    }
    if (!selects[i].select8) continue;
    const auto a = RandomInts<int8_t>(size_t{rows} * K8, -127, 127, 3);
    const auto b = LeaningB(K8, N, 4);  // saturating sums must follow their columns too
    Misaligned<uint8_t> shifted(a.size());
    // Adding 127 moves -127..127 to 0..254, which fits the unsigned operand of the shifted kernel.
    for (size_t j = 0; j < a.size(); ++j) shifted[j] = static_cast<uint8_t>(a[j] + 127);
    const Misaligned<int8_t> B = Prepared(b, K8, N, K8 / 3);
    Misaligned<int8_t> selected(size_t{K8} * pick.size());
    selects[i].select8(B.data(), selected.data(), K8, N, pick.data(), pick.data() + pick.size());
    Misaligned<float> full(rows * N), part(rows * pick.size());
    level.multiply8(a.data(), B.data(), rows, K8, N, ScaleAndStore(0.25f, full.data()));
    level.multiply8(a.data(), selected.data(), rows, K8, pick.size(), ScaleAndStore(0.25f, part.data()));
    EXPECT_EQ(FirstDifference(part.data(), columnsOf(full)), -1) << "8-bit";
    level.multiplyShift8(shifted.data(), B.data(), rows, K8, N, ScaleAddBiasAndStore(0.25f, bias.data(), full.data()));
    level.multiplyShift8(shifted.data(), selected.data(), rows, K8, pick.size(),
                         ScaleAddBiasAndStore(0.25f, pickedBias.data(), part.data()));
    EXPECT_EQ(FirstDifference(part.data(), columnsOf(full)), -1) << "shifted 8-bit";
  }
}

// A product of some columns (B from their first 8-column block on, B_cols of them) writes them into
// the whole output at its row length: the bits of the full product there, every other column as
// it was. Rows of one block and of the row panels (8 and 32 rows up), both callback forms.
TEST_P(MultiplyAtLevel, ColumnRangesWriteIntoTheWholeOutputAtItsStride) {
  constexpr uint32_t N = 48;
  // Ranges are given as first column and end, and start on multiples of 8 because a range of
  // prepared B can begin only at a block.
  const uint32_t ranges[][2] = {{0, 8}, {8, 32}, {32, 48}};
  for (const MultiplyLevel& level : kMultiplyLevels) {
    if (level.level != GetParam())
      continue;
    SCOPED_TRACE(level.name);
    const Misaligned<float> bias = [&] {
      Misaligned<float> v(N);
      const std::vector<float> b = RandomBias(N, 9);
      std::copy(b.begin(), b.end(), v.data());
      return v;
    }();
    for (uint32_t rows : {3u, 40u}) {
      SCOPED_TRACE("rows " + std::to_string(rows));
      // Each form: the full product, then the outer ranges into an output of NaN, whose middle
      // columns must stay NaN, then the middle range.
      const auto check = [&](const char* form, auto multiplyRange) {
        // The full product is requested with stride 0 yet compared as rows of N, so the test
        // relies on 0 meaning rows as long as the product's own column count.
        Misaligned<float> full(size_t{rows} * N), parts(size_t{rows} * N, NAN);
        multiplyRange(0, N, 0, full.data());
        // The output pointer moves to the first column of the range while rows stay N apart. For
        // the range from 32, row 2 and its second column land at 32 + 2 * 48 + 1 = 129, which is
        // row 2, column 33 of the whole.
        for (const auto& r : {ranges[0], ranges[2]})
          multiplyRange(r[0], r[1] - r[0], N, parts.data() + r[0]);
        // Counting the overwritten elements gives one failure per form instead of one per element.
        size_t touched = 0;
        for (size_t row = 0; row < rows; ++row)
          for (uint32_t c = ranges[1][0]; c < ranges[1][1]; ++c)
            touched += !std::isnan(parts[row * N + c]);
        EXPECT_EQ(touched, 0u) << form;
        // Filling the middle last also shows that it leaves the outer columns alone, since the
        // whole output is compared afterwards.
        multiplyRange(ranges[1][0], ranges[1][1] - ranges[1][0], N, parts.data() + ranges[1][0]);
        EXPECT_EQ(FirstDifference(parts.data(), std::vector<float>(full.data(), full.data() + full.size())), -1)
            << form;
      };
      const uint32_t K16 = 2 * level.bytes / 2, K8 = 2 * level.bytes;
      const auto a16 = RandomInts<int16_t>(size_t{rows} * K16, -32768, 32767, 11);
      const Misaligned<int16_t> B16 =
          Prepared(RandomInts<int16_t>(size_t{K16} * N, -32768, 32767, 12), K16, N, K16 / 2);
      // Prepared B keeps each block of 8 columns together as 8 * K16 elements, so the block
      // starting at column c0 begins at c0 * K16. This holds only when c0 is a multiple of 8.
      check("16-bit", [&](uint32_t c0, uint32_t cols, uint32_t stride, float* out) {
        level.multiply16(a16.data(), B16.data() + size_t{c0} * K16, rows, K16, cols, ScaleAndStore(0.5f, out, stride));
      });
      // The callback counts columns from the start of the range, so the bias pointer has to
      // advance by c0 along with B and the output.
      check("16-bit with bias", [&](uint32_t c0, uint32_t cols, uint32_t stride, float* out) {
        level.multiply16Bias(a16.data(), B16.data() + size_t{c0} * K16, rows, K16, cols,
                             ScaleAddBiasAndStore(0.5f, bias.data() + c0, out, stride));
      });
      if (!level.multiply8)
        continue;
      const auto a8 = RandomInts<int8_t>(size_t{rows} * K8, -127, 127, 13);
      Misaligned<uint8_t> shifted(a8.size());
      std::transform(a8.begin(), a8.end(), shifted.data(), [](int8_t x) { return static_cast<uint8_t>(x + 127); });
      const Misaligned<int8_t> B8 = Prepared(LeaningB(K8, N, 14), K8, N, K8 / 2);
      check("8-bit", [&](uint32_t c0, uint32_t cols, uint32_t stride, float* out) {
        level.multiply8(a8.data(), B8.data() + size_t{c0} * K8, rows, K8, cols, ScaleAndStore(0.5f, out, stride));
      });
      check("8-bit with bias", [&](uint32_t c0, uint32_t cols, uint32_t stride, float* out) {
        level.multiply8Bias(a8.data(), B8.data() + size_t{c0} * K8, rows, K8, cols,
                            ScaleAddBiasAndStore(0.5f, bias.data() + c0, out, stride));
      });
      check("shifted 8-bit", [&](uint32_t c0, uint32_t cols, uint32_t stride, float* out) {
        level.multiplyShift8(shifted.data(), B8.data() + size_t{c0} * K8, rows, K8, cols,
                             ScaleAddBiasAndStore(0.5f, bias.data() + c0, out, stride));
      });
    }
  }
}

// The public entries run the kernels of the level the process was bound to (lowered with
// KWANTMUL_CPUID by the test below), and raise where that level has none.
TEST(MultiplyDispatch, PublicEntriesFollowTheRunningLevel) {
  const CPUType running = DetectCPU();
  const MultiplyLevel* level = nullptr;
  for (const auto& l : kMultiplyLevels) {
    if (l.level == running) level = &l;
  }
  ASSERT_NE(level, nullptr) << "level " << static_cast<int>(running);
  SCOPED_TRACE(level->name);
  constexpr uint32_t rows = 3, cols = 16;
  // The same width serves both element sizes: 2 registers of 8-bit elements, or 4 of 16-bit ones.
  const uint32_t width = 2 * level->bytes;  // whole registers at both element sizes
  const auto a16 = RandomInts<int16_t>(size_t{rows} * width, -32768, 32767, 5);
  const auto b16 = RandomInts<int16_t>(size_t{width} * cols, -32768, 32767, 6);
  const Misaligned<int16_t> B16 = Prepared(b16, width, cols, level->bytes / 2);
  // The type of the callback picks the overload, so the two lambdas reach different public entries
  // under one name.
  ExpectBothForms([&](ScaleAndStore cb) { Multiply16(a16.data(), B16.data(), rows, width, cols, cb); },
                  [&](ScaleAddBiasAndStore cb) { Multiply16(a16.data(), B16.data(), rows, width, cols, cb); },
                  rows, width, cols,
                  [&](size_t r, size_t c) { return test::Total16(a16.data() + r * width, b16, width, cols, c); });

  const auto a8 = RandomInts<int8_t>(size_t{rows} * width, 90, 127, 7);
  const auto u8 = RandomInts<uint8_t>(size_t{rows} * width, 200, 254, 8);
  const auto b8 = LeaningB(width, cols, 9);
  std::vector<float> out(size_t{rows} * cols), bias(cols, 1.0f);
  if (!level->multiply8) {
    // Zeros in no particular layout are enough, because these calls are expected to raise instead
    // of computing.
    const std::vector<int8_t> B8(b8.size());
    EXPECT_THROW(Multiply8(a8.data(), B8.data(), rows, width, cols, ScaleAndStore(1, out.data())), UnsupportedCPU);
    EXPECT_THROW(Multiply8(a8.data(), B8.data(), rows, width, cols, ScaleAddBiasAndStore(1, bias.data(), out.data())),
                 UnsupportedCPU);
    EXPECT_THROW(MultiplyShift8(u8.data(), B8.data(), rows, width, cols, ScaleAddBiasAndStore(1, bias.data(), out.data())),
                 UnsupportedCPU);
    EXPECT_THROW(PrepareBias8(B8.data(), width, cols, ScaleAndStore(1, out.data())), UnsupportedCPU);
    EXPECT_THROW(PrepareBias8(B8.data(), width, cols, ScaleAddBiasAndStore(1, bias.data(), out.data())), UnsupportedCPU);
    return;
  }
  const Misaligned<int8_t> B8 = Prepared(b8, width, cols, level->bytes);
  ExpectBothForms([&](ScaleAndStore cb) { Multiply8(a8.data(), B8.data(), rows, width, cols, cb); },
                  [&](ScaleAddBiasAndStore cb) { Multiply8(a8.data(), B8.data(), rows, width, cols, cb); },
                  rows, width, cols,
                  [&](size_t r, size_t c) { return test::TotalSigned8(*level, a8.data() + r * width, b8, width, cols, c); });
  ExpectBothForms(nullptr,
                  [&](ScaleAddBiasAndStore cb) { MultiplyShift8(u8.data(), B8.data(), rows, width, cols, cb); },
                  rows, width, cols,
                  [&](size_t r, size_t c) { return test::TotalShifted8(*level, u8.data() + r * width, b8, width, cols, c); });
  // Column sums: the shifted product of a row of ones.
  const std::vector<uint8_t> ones(width, 1);
  // The bias preparation has no A argument, so it is compared as a product with a single row, the
  // row of ones.
  ExpectBothForms([&](ScaleAndStore cb) { PrepareBias8(B8.data(), width, cols, cb); },
                  [&](ScaleAddBiasAndStore cb) { PrepareBias8(B8.data(), width, cols, cb); }, 1, width, cols,
                  [&](size_t, size_t c) { return test::TotalShifted8(*level, ones.data(), b8, width, cols, c); });
}

// Each cap the processor allows binds the entries to that level's kernels, in a fresh process.
TEST_P(MultiplyDispatchAtLevel, EveryLevelBindsItsOwnKernels) {
  if (std::getenv("KWANTMUL_CPUID")) GTEST_SKIP() << "already running under a cap";
  char self[4096];
  // readlink does not terminate the text it writes, so one byte is held back for the '\0' stored
  // below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  struct Cap {
    const char* name;
    CPUType level;
  };
  for (const Cap cap : {Cap{"SSE2", CPUType::SSE2}, Cap{"SSSE3", CPUType::SSSE3}, Cap{"AVX2", CPUType::AVX2},
                        Cap{"AVX512BW", CPUType::AVX512BW}, Cap{"AVX512VNNI", CPUType::AVX512VNNI}}) {
    if (cap.level != GetParam()) continue;
    // The cap is set for the child process only. The filter repeats the name of the test above and
    // must change with it, because by default a filter that matches nothing still exits with 0.
    // The child's output is discarded, so only its exit status reports a failure.
    const std::string command = std::string("KWANTMUL_CPUID=") + cap.name + " '" + self +
                                "' --gtest_filter=MultiplyDispatch.PublicEntriesFollowTheRunningLevel >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "under KWANTMUL_CPUID=" << cap.name;
  }
}

}  // namespace
}  // namespace kwantmul
