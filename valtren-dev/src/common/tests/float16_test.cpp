/*
 * Checks the 16-bit float type through raw bit patterns, since ordinary float comparison can't
 * tell -0 from +0 and finds NaN unequal to itself. Tables of hand-picked edge cases fix the
 * results of narrowing, widening and addition, and two loops widen the cover: one over the whole
 * 16-bit range, one over pseudo-random pairs checked against double arithmetic. The rule under
 * test is truncation toward zero rather than rounding to nearest.
 */
#include "common/float16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace valtren {
namespace {

// Copying the bytes is the defined way to read a float's representation; a pointer cast would
// break the aliasing rules.
std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float floatOf(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Take 0.3: it is 1.2 * 2^-2, so the fraction is 0.2 * 1024 = 204.8, cut to 204 (0xCC), giving
// 0x34CC where rounding would give 0x34CD. NaNs lose their payload but keep their sign: they
// become 0x7C01 or 0xFC01.
TEST(Float16, NarrowingTruncates) {
  struct Case {
    float value;
    std::uint16_t bits;
  } cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {65535.0f, 0x7BFF},  // would round up to infinity
      {65536.0f, 0x7C00},
      {-1e30f, 0xFC00},
      {-1e-8f, 0x8000},
      {0x1p-24f, 0x0001},
      {3 * 0x1p-25f, 0x0001},
      {0x1p-25f, 0x0000},
      {0x1p-14f, 0x0400},                // smallest normal
      {0x1p-15f, 0x0200},                // largest subnormal exponent
      {0x1.ffep-15f, 0x03FF},
      {floatOf(0x00000001), 0x0000},     // float subnormal
      {floatOf(0x80400000), 0x8000},
      {1.00097f, 0x3C00},                // just below 1 + 2^-10
      {1.0f + 0x1p-10f, 0x3C01},
      {0.1f, 0x2E66},                    // rounding would give 0x2E66 too; 0.3 shows the difference
      {0.3f, 0x34CC},
      {-3.14159f, 0xC248},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {floatOf(0x7FC00000), 0x7C01},
      {floatOf(0x7F800001), 0x7C01},
      {floatOf(0xFFFFFFFF), 0xFC01},
  };
  for(const auto& c : cases)
    EXPECT_EQ(float16::fromFloat(c.value).bits, c.bits) << std::hexfloat << c.value;
}

// NaN payloads don't carry over here either: 0x7E00 widens to 0x7F800001.
TEST(Float16, WideningIsExact) {
  struct Case {
    std::uint16_t bits;
    std::uint32_t floatBits;
  } cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x0001, bitsOf(0x1p-24f)}, {0x8001, bitsOf(-0x1p-24f)},
      {0x03FF, bitsOf(1023 * 0x1p-24f)}, {0x0400, bitsOf(0x1p-14f)}, {0x3C00, bitsOf(1.0f)},
      {0x7BFF, bitsOf(65504.0f)}, {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},
      {0x7E00, 0x7F800001}, {0xFC01, 0xFF800001},
  };
  for(const auto& c : cases)
    EXPECT_EQ(bitsOf(float16::toFloat(float16::fromBits(c.bits))), c.floatBits) << std::hex << c.bits;
}

TEST(Float16, EveryNonNaNHalfSurvivesARoundTrip) {
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 and never reach 0x10000.
  for(std::uint32_t b = 0; b < 0x10000; ++b) {
    float16 h = float16::fromBits(static_cast<std::uint16_t>(b));
    if(h.isNaN()) {
      EXPECT_TRUE(std::isnan(h.toFloat()));
      continue;
    }
    ASSERT_EQ(float16::fromFloat(h.toFloat()).bits, b);
  }
}

TEST(Float16, FieldsAndNaN) {
  // The arguments are fraction, exponent and sign: 0x1E << 10 is 0x7800, and with 0x3FF that makes
  // 0x7BFF.
  EXPECT_EQ(float16::fromFields(0x3FF, 0x1E, 0).bits, 0x7BFF);
  EXPECT_EQ(float16::fromFields(0xFFFF, 0xFF, 3).bits, 0xFFFF);  // each field masked
  EXPECT_TRUE(float16::fromBits(0x7C01).isNaN());
  EXPECT_TRUE(float16::fromBits(0xFE00).isNaN());
  EXPECT_FALSE(float16::fromBits(0x7C00).isNaN());
}

// A zero sum is +0 even for -0 + -0, and a NaN result is 0x7C01 whatever NaN went in.
TEST(Float16, Sums) {
  struct Case {
    std::uint16_t a, b, sum;
  } cases[] = {
      {0x3C00, 0x3C00, 0x4000},  // 1 + 1
      {0x7BFF, 0x7BFF, 0x7C00},  // overflow
      {0xFBFF, 0xFBFF, 0xFC00},
      {0x3C00, 0xBC00, 0x0000},  // 1 - 1 gives +0
      {0x8000, 0x8000, 0x0000},
      {0x7C00, 0xBC00, 0x7C00},
      {0xFC00, 0x3C00, 0xFC00},
      {0x7C00, 0x7C00, 0x7C00},
      {0x7C00, 0xFC00, 0x7C01},
      {0x7E00, 0x3C00, 0x7C01},
      {0x3C00, 0xFE00, 0x7C01},
      {0x3C00, 0x0001, 0x3C00},  // 1 + 2^-24 truncates back to 1
      {0xBC00, 0x8001, 0xBC00},
      {0x3C00, 0x8C00, 0x3BFF},  // 1 - 2^-12 truncates down, not to the even 1
      {0x0001, 0x0001, 0x0002},  // subnormals stay on the 2^-24 grid
      {0x03FF, 0x0001, 0x0400},  // into the normal range
      {0x0400, 0x8001, 0x03FF},  // back into the subnormals
      {0x4248, 0xC000, 0x3C90},  // 3.140625 - 2
  };
  for(const auto& c : cases) {
    float16 a = float16::fromBits(c.a);
    EXPECT_EQ((a + float16::fromBits(c.b)).bits, c.sum) << std::hex << c.a << " + " << c.b;
    a += float16::fromBits(c.b);
    EXPECT_EQ(a.bits, c.sum);
  }
}

TEST(Float16, SumsAgreeWithExactArithmetic) {
  // A double holds every sum of two halves exactly; truncated to float32 it narrows to the same half.
  std::uint32_t state = 12345;
  // The unsigned product wraps modulo 2^32 by definition, so the fixed start value repeats the
  // same pairs in each run. The callers take the upper 16 bits, as the low bits of such a
  // generator repeat after short periods.
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for(int i = 0; i < 100000; ++i) {
    float16 a = float16::fromBits(static_cast<std::uint16_t>(next() >> 16));
    float16 b = float16::fromBits(static_cast<std::uint16_t>(next() >> 16));
    if(a.isNaN() || b.isNaN() || std::isinf(a.toFloat()) || std::isinf(b.toFloat()))
      continue;
    double exact = double(a.toFloat()) + double(b.toFloat());
    // The cast rounds to nearest, so a result larger in magnitude than the exact sum is stepped
    // back by one float. For 2048 - 2^-24 the cast gives 2048, the step gives 2048 - 2^-13, and
    // that narrows to 2047; without the step 2048 would be expected.
    float toward0 = static_cast<float>(exact);
    if(std::fabs(double(toward0)) > std::fabs(exact))
      toward0 = std::nextafter(toward0, 0.0f);
    // In double, -0 + -0 is -0, which would narrow to 0x8000, so zero sums are set to +0 by hand.
    std::uint16_t expected = exact == 0.0 ? 0 : float16::fromFloat(toward0).bits;
    ASSERT_EQ((a + b).bits, expected) << std::hex << a.bits << " + " << b.bits;
  }
}

// Comparing the patterns as integers would fail here: -2 is 0xC000 and -1 is 0xBC00. NaN is
// unordered in both directions, and the two zeros are equal.
TEST(Float16, Order) {
  auto h = [](float v) { return float16::fromFloat(v); };
  EXPECT_TRUE(h(-2) < h(-1));
  EXPECT_FALSE(h(-1) < h(-2));
  EXPECT_TRUE(h(1) < float16::fromBits(0x7C00));
  EXPECT_FALSE(float16::fromBits(0x7C01) < h(1));
  EXPECT_FALSE(h(1) < float16::fromBits(0x7C01));
  EXPECT_FALSE(h(-0.0f) < h(0.0f));
  EXPECT_FALSE(h(0.0f) < h(-0.0f));
}

}  // namespace
}  // namespace valtren
