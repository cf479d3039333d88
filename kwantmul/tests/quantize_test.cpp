/*
 * Compares the vector quantisers of the level under test with scalar models, for signed 16-bit,
 * signed 8-bit and shifted 8-bit output. Three tables pair function pointers with their levels,
 * and every test skips the entries that belong to another level. CheckAgainstModel sweeps lengths
 * and multipliers over generated input, while the last test uses literal results and so does not
 * depend on the models.
 */
#include "kwantmul/tests/levels.h"
#include "kwantmul/quantize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kwantmul/tests/quantize_model.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace {

KWANTMUL_LEVEL_SUITE(QuantizeAtLevel);


template <class T>
struct Quantizer {
  const char* name;
  CPUType level;
  void (*run)(const float*, T*, float, uint32_t);
};

// A level with no entry in a table runs no checks from it: this one has none for SSSE3, and the
// 8-bit tables have none for SSE2.
const Quantizer<int16_t> kQuantize16[] = {
    {"sse2", CPUType::SSE2, sse2::Quantize16},
    {"avx2", CPUType::AVX2, avx2::Quantize16},
    {"avx512bw", CPUType::AVX512BW, avx512bw::Quantize16},
};
const Quantizer<int8_t> kQuantize8[] = {
    {"ssse3", CPUType::SSSE3, ssse3::Quantize8},
    {"avx2", CPUType::AVX2, avx2::Quantize8},
    {"avx512bw", CPUType::AVX512BW, avx512bw::Quantize8},
};
const Quantizer<uint8_t> kQuantizeU8[] = {
    {"ssse3", CPUType::SSSE3, ssse3::QuantizeU8},
    {"avx2", CPUType::AVX2, avx2::QuantizeU8},
    {"avx512bw", CPUType::AVX512BW, avx512bw::QuantizeU8},
};

// Counts around every register width, misaligned input and output, and guard elements after
// the output that must stay untouched.
template <class T, size_t n>
void CheckAgainstModel(const Quantizer<T> (&variants)[n], T (*model)(float, float), CPUType at) {
  // Lengths just below, at and above 16, 32 and 64 reach both whole registers and leftovers; 257
  // is four runs of 64 plus one.
  const uint32_t counts[] = {0, 1, 3, 5, 8, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 127, 257};
  // 31.75 maps 4.0 exactly to 127, 1000 drives most ordinary values past the 8-bit limits, and
  // -2.5 reverses the sign.
  const float multipliers[] = {1.0f, 31.75f, 1000.0f, -2.5f};
  // Longer than the 64 one-byte elements of a 512-bit register, so a full store just past the end
  // is still seen.
  constexpr size_t kGuard = 70;
  // 0x5A is 90, which all three output types can hold.
  const T sentinel = static_cast<T>(0x5A);
  for (const auto& variant : variants) {
    if (variant.level != at) continue;
    for (uint32_t count : counts) {
      for (float mult : multipliers) {
        SCOPED_TRACE(std::string(variant.name) + " count " + std::to_string(count) + " mult " +
                     std::to_string(mult));
        // Element 0 only shifts the start. The seed depends on the count alone, so all multipliers
        // see the same input.
        std::vector<float> input = test::AwkwardFloats(count + 1, count * 7 + 1);
        std::vector<T> output(count + 1 + kGuard, sentinel);
        variant.run(input.data() + 1, output.data() + 1, mult, count);
        EXPECT_EQ(output[0], sentinel);
        for (uint32_t i = 0; i < count; ++i) {
          ASSERT_EQ(output[1 + i], model(input[1 + i], mult)) << "element " << i << " input " << input[1 + i];
        }
        for (size_t i = count + 1; i < output.size(); ++i) ASSERT_EQ(output[i], sentinel) << "written past the end";
      }
    }
  }
}

TEST_P(QuantizeAtLevel, Every16BitLevelMatchesTheScalarRule) {
  CheckAgainstModel(kQuantize16, test::Quantize16Model, GetParam());
}
TEST_P(QuantizeAtLevel, Every8BitLevelMatchesTheScalarRule) {
  CheckAgainstModel(kQuantize8, test::Quantize8Model, GetParam());
}
TEST_P(QuantizeAtLevel, EveryShifted8BitLevelMatchesTheScalarRule) {
  CheckAgainstModel(kQuantizeU8, test::QuantizeU8Model, GetParam());
}

// The rounding and saturation points themselves, at multiplier 1.
TEST_P(QuantizeAtLevel, RoundsTiesToEvenAndSaturates) {
  struct Case {
    float x;
    int16_t q16;
    int8_t q8;
    uint8_t u8;
  };
  // Saturation happens after the int32 conversion. 2147483520 still converts and clamps to the
  // upper limit, but 3e9 and NaN become INT32_MIN and end at the lower one. The 8-bit floor is
  // -127, so adding 127 gives 0 to 254. The tie -127.5 rounds to -128, which 16 bits keep and 8
  // bits clamp.
  const Case cases[] = {
      {2.5f, 2, 2, 129},          {3.5f, 4, 4, 131},         {-2.5f, -2, -2, 125},       {0.0f, 0, 0, 127},
      {40000.0f, 32767, 127, 254}, {-40000.0f, -32768, -127, 0}, {200.0f, 200, 127, 254},   {-127.5f, -128, -127, 0},
      {1000.0f, 1000, 127, 254},  {-1000.0f, -1000, -127, 0}, {3e9f, -32768, -127, 0},    {NAN, -32768, -127, 0},
      {2147483520.0f, 32767, 127, 254},
  };
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.x);
  const uint32_t n = static_cast<uint32_t>(in.size());
  for (const auto& v : kQuantize16) {
    if (v.level != GetParam()) continue;
    std::vector<int16_t> out(n);
    v.run(in.data(), out.data(), 1.0f, n);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], cases[i].q16) << v.name << " input " << in[i];
  }
  for (const auto& v : kQuantize8) {
    if (v.level != GetParam()) continue;
    std::vector<int8_t> out(n);
    v.run(in.data(), out.data(), 1.0f, n);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], cases[i].q8) << v.name << " input " << in[i];
  }
  for (const auto& v : kQuantizeU8) {
    if (v.level != GetParam()) continue;
    std::vector<uint8_t> out(n);
    v.run(in.data(), out.data(), 1.0f, n);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], cases[i].u8) << v.name << " input " << in[i];
  }
}

}  // namespace
}  // namespace kwantmul
