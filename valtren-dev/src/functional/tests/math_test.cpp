// The four-lane math against a step-by-step scalar transcription (bit for bit) and against the C
// library (within stated error bounds), plus the special values the family relies on.

#include "functional/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace functional {
namespace {

// Copying the bytes keeps the exact pattern, so comparing results as integers separates +0 from -0
// and lets two NaNs with equal payloads match, which a float comparison cannot do.
std::uint32_t bitsOf(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}
float fromBits(std::uint32_t u) {
  float x;
  std::memcpy(&x, &u, 4);
  return x;
}

// The processor's lane rules, written out for one float.
float laneMin(float a, float b) { return a < b ? a : b; }
// Both lane helpers return b when either argument is NaN, because the comparison is then false.
// Argument order therefore matters: refExp and refLog pass the input first, so a NaN input turns
// into the clamp bound.
float laneMax(float a, float b) { return a > b ? a : b; }
// Out-of-range values and NaN give the smallest int32, since the plain cast would be undefined for
// them. The lower limit is the next float below -2^31, so -2^31 itself still takes the cast.
std::int32_t truncToInt(float x) {
  if(!(x > -2147483904.0f && x < 2147483648.0f))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// Splits the input into t * ln 2 + r, evaluates a polynomial for e^r and scales it by 2^t. For -1,
// f is about -0.943, t becomes -1 and r about -0.307, so the result is 0.736 * 0.5 = 0.368.
float refExp(float input) {
  float x = laneMin(input, fromBits(0x42B0C0A5));
  x = laneMax(x, fromBits(0xC2B0C0A5));
  float f = x * fromBits(0x3FB8AA3B) + 0.5f;
  float t = static_cast<float>(truncToInt(f));
  // Truncation rounds toward zero, so a negative f needs this step down to become a floor: -0.943
  // truncates to 0 and then becomes -1.
  if(t > f)
    t = t - 1.0f;
  // ln 2 is subtracted in two parts. The first has few significant bits, so its product with the
  // small integer t is exact and the second restores the missing digits. Merging the two lines
  // would change the result bits.
  float r = x - t * fromBits(0x3F318000);
  r = r - t * fromBits(0xB95E8083);
  float z = r * r;
  float p = fromBits(0x39506967);
  for(std::uint32_t k : {0x3AB743CEu, 0x3C088908u, 0x3D2AA9C1u, 0x3E2AAAAAu, 0x3F000000u})
    p = p * r + fromBits(k);
  float y = (p * z + r) + 1.0f;
  std::uint32_t n = static_cast<std::uint32_t>(truncToInt(t));
  // Builds 2^t directly in the exponent field. The clamp keeps t within -127 to 127: 127 gives
  // field 254, the largest finite exponent, while -127 gives field 0, a factor of zero.
  return y * fromBits((n + 127u) << 23);
}

// Separates the input into 2^e and a mantissa, then adds e * ln 2 to a polynomial for log(1 + u).
// For 2, the mantissa is 0.5 and u is 0, so e = 1 leaves just ln 2.
float refLog(float input) {
  // Must be read before the clamp, which replaces zero and negative inputs with the smallest
  // normal float. NaN compares false here, so it is not marked invalid and yields the log of that
  // bound.
  bool invalid = input <= 0.0f;
  float x = laneMax(input, fromBits(0x00800000));
  std::uint32_t ix = bitsOf(x);
  float e = static_cast<float>(static_cast<std::int32_t>(ix >> 23) - 127);
  // Forces the mantissa into [0.5, 1), half of its usual range, which is why e goes up by one on
  // the next line.
  float m = fromBits((ix & 0x807FFFFFu) | 0x3F000000u);
  e = e + 1.0f;
  // Below sqrt(1/2) the mantissa is doubled and e drops by one, so u = 2m - 1 there and m - 1
  // otherwise. This keeps u between about -0.29 and 0.41, where the polynomial is used.
  bool below = m < fromBits(0x3F3504F3);
  float u = (m - 1.0f) + (below ? m : 0.0f);
  e = e - (below ? 1.0f : 0.0f);
  float z = u * u;
  float q = u * fromBits(0x3D9021BB);
  for(std::uint32_t k : {0xBDEBD1B8u, 0x3DEF251Au, 0xBDFE5D4Fu, 0x3E11E9BFu, 0xBE2AAE50u, 0x3E4CCEACu, 0xBE7FFFFCu,
                         0x3EAAAAAAu})
    q = (q + fromBits(k)) * u;
  q = q * z;
  // The small part of e * ln 2 goes in early and the large part last. Float addition is not
  // associative, so reordering these sums would break the bit-for-bit comparison.
  q = q + e * fromBits(0xB95E8083);
  q = q - z * 0.5f;
  q = q + u;
  q = q + fromBits(0x3F318000) * e;
  return invalid ? fromBits(0xFFFFFFFFu) : q;
}

// Works on the absolute value and puts the sign back at the end. For 3.0, j goes from 3 to 4,
// which flips the sign and picks the sine polynomial; r is about -0.1416, its sine -0.14112, and
// the flip gives 0.14112.
float refSin(float input) {
  std::uint32_t sign = bitsOf(input) & 0x80000000u;
  float a = fromBits(bitsOf(input) & 0x7FFFFFFFu);
  std::uint32_t j = static_cast<std::uint32_t>(truncToInt(a * fromBits(0x3FA2F983)));
  // Rounds an odd octant up to the next even one, so r ends up within about pi/4 of zero for
  // moderate inputs.
  j = (j + 1u) & ~1u;
  float y = static_cast<float>(static_cast<std::int32_t>(j));
  sign ^= (j & 4u) << 29;
  bool sinePoly = (j & 2u) == 0;
  // Subtracts y * pi/4 in three steps of decreasing size, the constants being negative, to keep
  // digits that a single float32 constant would lose.
  float r = y * fromBits(0xBF490000) + a;
  r = r + y * fromBits(0xB97DA000);
  r = r + y * fromBits(0xB3222169);
  float z = r * r;
  float c = z * fromBits(0x37CCF5CE) + fromBits(0xBAB6061A);
  c = c * z + fromBits(0x3D2AAAA5);
  c = c * z * z;
  c = c - z * 0.5f;
  c = c + 1.0f;
  float d = z * fromBits(0xB94CA1F9) + fromBits(0x3C08839E);
  d = d * z + fromBits(0xBE2AAAA3);
  d = d * z * r + r;
  // The polynomial that was not chosen contributes +0 to the sum. The sign is applied afterwards,
  // which is how an input of -0 comes out as -0.
  float result = (sinePoly ? 0.0f : c) + (sinePoly ? d : 0.0f);
  return fromBits(bitsOf(result) ^ sign);
}

// Because refExp clamps, e stays finite and large inputs give 1 instead of inf / inf.
float refTanh(float x) {
  float e = refExp(2.0f * x);
  return (e - 1.0f) / (e + 1.0f);
}

float refSigmoid(float x) {
  float e = refExp(x);
  return e / (1.0f + e);
}

// The reference must match bit for bit, while the library function is held to the error bounds.
// The bounds table finds its entry by name, so the names must agree.
struct LaneFunction {
  const char* name;
  float32x4 (*lanes)(float32x4);
  float (*reference)(float);
  float (*library)(float);
};

// The C library has no sigmoid, so that row is measured against the scalar sigmoid.
const LaneFunction laneFunctions[] = {
    {"exp", expX4, refExp, [](float x) { return std::exp(x); }},
    {"log", logX4, refLog, [](float x) { return std::log(x); }},
    {"sin", sinX4, refSin, [](float x) { return std::sin(x); }},
    {"tanh", tanhX4, refTanh, [](float x) { return std::tanh(x); }},
    {"sigmoid", sigmoidX4, refSigmoid, sigmoid},
};

// About a million inputs: every kind of bit pattern (NaN payloads, infinities, subnormals,
// both zeros), the ranges where the functions are used, and the edges of their clamps.
std::vector<float> testInputs() {
  std::vector<float> inputs = {0.0f,
                               -0.0f,
                               1.0f,
                               -1.0f,
                               2.0f,
                               0.5f,
                               88.37626f,
                               -88.37626f,
                               88.3762589f,
                               -87.68312f,
                               -87.5f,
                               -87.7f,
                               100.0f,
                               -100.0f,
                               1e-40f,
                               1.1754944e-38f,
                               -1e-40f,
                               1.5707964f,
                               3.1415927f,
                               1e9f,
                               -1e9f,
                               3e9f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::lowest(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               fromBits(0xFFC00001u),
                               fromBits(0x7F800001u),
                               fromBits(0x7FBFFFFFu)};
  // The fixed seed repeats the same inputs on each run of a given build, so a reported mismatch
  // can be reproduced.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::uint32_t> anyBits;
  for(int i = 0; i < 400000; ++i)
    inputs.push_back(fromBits(anyBits(rng)));
  for(float range : {1.0f, 10.0f, 100.0f, 10000.0f}) {
    std::uniform_real_distribution<float> near(-range, range);
    for(int i = 0; i < 150000; ++i)
      inputs.push_back(near(rng));
  }
  // The caller loads four floats at a time, so a partial last group would read past the end. The
  // 31 listed values and 1,000,000 random ones need one filler, giving 1,000,032.
  while(inputs.size() % 4 != 0)
    inputs.push_back(0.25f);
  return inputs;
}

TEST(LaneMath, FollowsTheStepsBitForBit) {
  std::vector<float> inputs = testInputs();
  ASSERT_GT(inputs.size(), 1000000u);
  for(const LaneFunction& f : laneFunctions) {
    int mismatches = 0;
    for(std::size_t i = 0; i < inputs.size(); i += 4) {
      // Neighbouring inputs share one register, so a special value in one lane meets others.
      float32x4 result = f.lanes(float32x4::load(&inputs[i]));
      for(int lane = 0; lane < 4; ++lane) {
        float x = inputs[i + lane];
        std::uint32_t got = bitsOf(result[lane]), want = bitsOf(f.reference(x));
        // The counter rises on each mismatch but the details stop after five, so a broken function
        // does not flood the log. The total is still checked after the loop.
        if(got != want && ++mismatches <= 5)
          ADD_FAILURE() << f.name << "(" << x << " bits " << std::hex << bitsOf(x) << ") gives " << got
                        << ", the steps give " << want;
      }
    }
    EXPECT_EQ(mismatches, 0) << f.name;
  }
}

// Maps floats to integers in numeric order, so neighbouring floats differ by one. Both zeros map
// to 0 and the smallest negative subnormal to -1. The 64-bit result keeps the later subtraction
// from overflowing.
std::int64_t orderedBits(float x) {
  std::int32_t i;
  std::memcpy(&i, &x, 4);
  return i < 0 ? std::int64_t(std::numeric_limits<std::int32_t>::min()) - i : i;
}
std::int64_t ulpDistance(float a, float b) {
  std::int64_t d = orderedBits(a) - orderedBits(b);
  return d < 0 ? -d : d;
}

TEST(LaneMath, StaysCloseToTheCLibrary) {
  struct Bound {
    const char* function;
    float low, high;
    std::int64_t maxUlp;     // checked when > 0
    double maxAbsolute;      // checked when > 0
  };
  // The measured worst cases with a little room. tanh loses digits in e - 1 near 0, and sin's
  // float32 reduction by pi/4 loses relative accuracy near its zeros, so those get absolute bounds.
  const Bound bounds[] = {
      {"exp", -87.3f, 88.3f, 1, 0},         {"log", 1e-37f, 1e38f, 1, 0},
      {"log", 0.5f, 2.0f, 1, 0},            {"sin", -100.0f, 100.0f, 2, 0},
      {"sin", -8192.0f, 8192.0f, 0, 1.2e-7}, {"tanh", 0.5f, 10.0f, 4, 0},
      {"tanh", -10.0f, -0.5f, 4, 0},        {"tanh", 0.1f, 0.5f, 8, 0},
      {"tanh", -10.0f, 10.0f, 0, 2.4e-7},   {"sigmoid", -80.0f, 20.0f, 2, 0},
  };
  // One generator serves all rows, so adding or moving a row changes the inputs drawn for those
  // after it.
  std::mt19937 rng(7);
  for(const Bound& bound : bounds) {
    const LaneFunction* f = nullptr;
    for(const LaneFunction& candidate : laneFunctions)
      if(std::string(candidate.name) == bound.function)
        f = &candidate;
    ASSERT_NE(f, nullptr);
    std::uniform_real_distribution<float> draw(bound.low, bound.high);
    std::int64_t worstUlp = 0;
    double worstAbsolute = 0;
    for(int i = 0; i < 100000; ++i) {
      float x = draw(rng);
      float got = f->lanes(float32x4(x))[0], want = f->library(x);
      worstUlp = std::max(worstUlp, ulpDistance(got, want));
      worstAbsolute = std::max(worstAbsolute, std::fabs(double(got) - double(want)));
    }
    if(bound.maxUlp > 0) {
      EXPECT_LE(worstUlp, bound.maxUlp) << bound.function << " on [" << bound.low << ", " << bound.high << "]";
    }
    if(bound.maxAbsolute > 0) {
      EXPECT_LE(worstAbsolute, bound.maxAbsolute) << bound.function << " on [" << bound.low << ", " << bound.high << "]";
    }
  }
}

TEST(LaneMath, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float allOnes = fromBits(0xFFFFFFFFu);
  struct Case {
    const char* function;
    float32x4 (*lanes)(float32x4);
    float x;
    float expected;
  };
  // Small tanh inputs show the cost of e - 1: for 1e-5, e^(2e-5) rounds to 1 + 168 * 2^-23, which
  // gives 1.001348e-5.
  const Case cases[] = {
      // The clamp keeps exp finite and maps NaN to the upper bound; far below, the result is +0.
      {"exp", expX4, 0.0f, 1.0f},
      {"exp", expX4, 1.0f, 2.7182817f},
      {"exp", expX4, 88.37626f, 2.4061436e+38f},
      {"exp", expX4, 100.0f, 2.4061436e+38f},
      {"exp", expX4, inf, 2.4061436e+38f},
      {"exp", expX4, nan, 2.4061436e+38f},
      {"exp", expX4, -87.7f, 0.0f},
      {"exp", expX4, -100.0f, 0.0f},
      {"exp", expX4, -inf, 0.0f},
      {"exp", expX4, -87.5f, 9.982351e-39f},
      // log of zero or a negative number is the all-ones NaN, not -infinity.
      {"log", logX4, 1.0f, 0.0f},
      {"log", logX4, 2.0f, 0.6931472f},
      {"log", logX4, 0.0f, allOnes},
      {"log", logX4, -0.0f, allOnes},
      {"log", logX4, -1.0f, allOnes},
      {"log", logX4, -inf, allOnes},
      {"log", logX4, 1e-40f, -87.33655f},
      {"log", logX4, 1.1754944e-38f, -87.33655f},
      {"log", logX4, nan, -87.33655f},
      {"log", logX4, inf, 88.72284f},
      {"sin", sinX4, 0.0f, 0.0f},
      {"sin", sinX4, -0.0f, -0.0f},
      {"sin", sinX4, 1.5707964f, 1.0f},
      {"sin", sinX4, 3.1415927f, -8.742278e-8f},
      {"sin", sinX4, 3.0f, 0.14112f},
      {"sin", sinX4, -3.0f, -0.14112f},
      {"sin", sinX4, nan, nan},
      {"sin", sinX4, inf, nan},
      {"sin", sinX4, -inf, nan},
      {"sin", sinX4, 1e9f, -117115.28f},  // no bound on the argument
      {"tanh", tanhX4, 0.0f, 0.0f},
      {"tanh", tanhX4, 20.0f, 1.0f},
      {"tanh", tanhX4, -20.0f, -1.0f},
      {"tanh", tanhX4, 10.0f, 1.0f},
      {"tanh", tanhX4, nan, 1.0f},
      {"tanh", tanhX4, 1e-8f, 0.0f},
      {"tanh", tanhX4, 1e-5f, 1.001348e-5f},
      {"sigmoid", sigmoidX4, 0.0f, 0.5f},
      {"sigmoid", sigmoidX4, 20.0f, 1.0f},
      {"sigmoid", sigmoidX4, -88.0f, 0.0f},
      {"sigmoid", sigmoidX4, nan, 1.0f},
  };
  for(const Case& c : cases) {
    float got = c.lanes(float32x4(c.x))[0];
    // A quiet NaN as the expected value accepts any NaN, while the all-ones pattern must match
    // exactly. The other cases compare bits, so the sign of zero counts.
    if(std::isnan(c.expected) && bitsOf(c.expected) != 0xFFFFFFFFu)
      EXPECT_TRUE(std::isnan(got)) << c.function << "(" << c.x << ") = " << got;
    else
      EXPECT_EQ(bitsOf(got), bitsOf(c.expected)) << c.function << "(" << c.x << ") = " << got;
  }
}

TEST(ScalarMath, SigmoidAndLogAddExp) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(sigmoid(0.0f), 0.5f);
  EXPECT_EQ(sigmoid(100.0f), 1.0f);
  float tiny = sigmoid(-100.0f);  // e / (e + 1) with e subnormal, never 1 / (inf + 1)
  EXPECT_GT(tiny, 0.0f);
  EXPECT_LT(tiny, 1e-43f);
  // Unlike sigmoidX4, which returns 1 for NaN, the scalar version passes NaN on.
  EXPECT_TRUE(std::isnan(sigmoid(nan)));
  EXPECT_EQ(sigmoid(-20.0f), std::exp(-20.0f) / (std::exp(-20.0f) + 1.0f));
  EXPECT_EQ(sigmoid(20.0f), 1.0f / (std::exp(-20.0f) + 1.0f));

  EXPECT_EQ(logAddExp(3.0f, 3.0f), std::log1p(1.0f) + 3.0f);
  // e^-1000 underflows to 0, so the larger argument comes back unchanged.
  EXPECT_EQ(logAddExp(1000.0f, 0.0f), 1000.0f);
  EXPECT_EQ(logAddExp(0.0f, 1000.0f), 1000.0f);
  EXPECT_EQ(logAddExp(-inf, 2.5f), 2.5f);
  EXPECT_TRUE(std::isnan(logAddExp(nan, 1.0f)));
  EXPECT_TRUE(std::isnan(logAddExp(1.0f, nan)));
  // The larger argument is added last.
  EXPECT_EQ(logAddExp(1.0f, 2.0f), std::log1p(std::exp(1.0f - 2.0f)) + 2.0f);
  EXPECT_EQ(logAddExp(2.0f, 1.0f), std::log1p(std::exp(1.0f - 2.0f)) + 2.0f);
}

}  // namespace
}  // namespace functional
}  // namespace valtren
