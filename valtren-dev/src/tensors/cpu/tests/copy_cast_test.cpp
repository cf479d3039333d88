/*
 * Checks the element type conversions between tensors: float32, float16 and uint32 sources into
 * float32 and float16 destinations. Generated inputs of many lengths go through CopyCast and are
 * compared element by element with the scalar conversions, while a sentinel after the last element
 * catches overruns. Further tests fix known roundings, empty and negative counts, and the aborts
 * that must leave the destination's whole memory block unchanged.
 */
#include "tensors/cpu/copy_cast.h"

#include "tensors/cpu/copy_cast_to.h"
#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::TensorPool;

// Awkward lengths: empty, single, odd, around and off the vector widths.
const int kLengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 257, 1001};

// Four kinds of value alternate by position, so they end up side by side in one vector step: wide
// values passing the float16 maximum of 65504, tiny ones up to 2e-5 that are subnormal as float16,
// listed special values, and arbitrary bit patterns.
std::vector<float> randomFloats(int n, std::mt19937& gen) {
  std::uniform_real_distribution<float> wide(-70000.f, 70000.f);
  std::uniform_real_distribution<float> narrow(-2.f, 2.f);
  std::uniform_int_distribution<std::uint32_t> bits;
  const float specials[] = {0.f, -0.f, 65504.f, 65519.f, 65536.f, 1e-8f, 5.96e-8f, 6.1e-5f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
  std::vector<float> v(n);
  for(int i = 0; i < n; ++i) {
    switch(i % 4) {
      case 0: v[i] = wide(gen); break;
      case 1: v[i] = narrow(gen) * 1e-5f; break;
      // Every fourth element takes the next special value: i = 2 gives the first, i = 6 the
      // second. All twelve appear only from a length of 47 on, which the lengths 64, 257 and 1001
      // reach.
      case 2: v[i] = specials[(i / 4) % (sizeof(specials) / sizeof(float))]; break;
      default: {
        std::uint32_t b = bits(gen);
        // Copying the bytes reaches NaN payloads and subnormals that a numeric distribution would
        // not produce.
        std::memcpy(&v[i], &b, 4);
      }
    }
  }
  return v;
}

std::vector<std::uint16_t> randomHalfBits(int n, std::mt19937& gen) {
  // The full 16-bit range includes infinities, NaNs and subnormals among the halves.
  std::uniform_int_distribution<unsigned> bits(0, 0xFFFF);
  std::vector<std::uint16_t> v(n);
  for(auto& b : v)
    b = static_cast<std::uint16_t>(bits(gen));
  return v;
}

std::vector<std::uint32_t> randomIndices(int n, std::mt19937& gen) {
  std::uniform_int_distribution<std::uint32_t> full;
  std::uniform_int_distribution<std::uint32_t> small(0, 70000);
  std::vector<std::uint32_t> v(n);
  // Odd positions draw from the full range, where most values exceed 2^24 and need rounding as
  // float32. Even ones stay at or below 70000, on both sides of the float16 maximum.
  for(int i = 0; i < n; ++i)
    v[i] = i % 2 ? full(gen) : small(gen);
  return v;
}

// Comparing bits lets a NaN equal itself and tells -0 from 0, neither of which a float comparison
// does.
std::uint32_t bitsOf(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

class CopyCastTest : public testing::Test {
protected:
  // Destination one element longer than the source, with a sentinel there that must survive.
  template <class To> std::vector<To> castThroughTensors(Type to, Tensor in, To sentinel) {
    int n = static_cast<int>(in->size());
    Tensor out = pool.make({n + 1}, to);
    // The sentinel sits at index n, directly behind the last value the cast may write, and has to
    // be stored before the cast runs.
    out->data<To>()[n] = sentinel;
    cpu::CopyCast(out, in);
    std::vector<To> result(out->data<To>(), out->data<To>() + n + 1);
    // Bytes are compared because the element type varies and float equality would treat some
    // different patterns as equal.
    EXPECT_EQ(std::memcmp(&result[n], &sentinel, sizeof(To)), 0) << "wrote past " << n;
    // Dropping the sentinel leaves exactly the n converted values for the caller.
    result.pop_back();
    return result;
  }

  TensorPool pool;
  std::mt19937 gen{42};
};

TEST_F(CopyCastTest, EveryPairMatchesTheScalarConversion) {
  const float16 halfSentinel = float16::fromBits(0x1234);
  for(int n : kLengths) {
    std::vector<float> floats = randomFloats(n, gen);
    std::vector<std::uint16_t> halfBits = randomHalfBits(n, gen);
    std::vector<std::uint32_t> indices = randomIndices(n, gen);
    Tensor f32 = pool.of<float>(Type::float32, {n}, floats);
    Tensor f16 = pool.of<std::uint16_t>(Type::float16, {n}, halfBits);
    Tensor u32 = pool.of<std::uint32_t>(Type::uint32, {n}, indices);

    auto f32f32 = castThroughTensors<float>(Type::float32, f32, -7.f);
    auto f32f16 = castThroughTensors<float16>(Type::float16, f32, halfSentinel);
    auto f16f32 = castThroughTensors<float>(Type::float32, f16, -7.f);
    auto f16f16 = castThroughTensors<float16>(Type::float16, f16, halfSentinel);
    auto u32f32 = castThroughTensors<float>(Type::float32, u32, -7.f);
    auto u32f16 = castThroughTensors<float16>(Type::float16, u32, halfSentinel);

    for(int i = 0; i < n; ++i) {
      float16 narrowed = float16::fromFloat(floats[i]);
      float widened = float16::toFloat(float16::fromBits(halfBits[i]));
      // The conversion to float32 rounds first, and the float16 expectation below starts from this
      // rounded value, so the uint32 to float16 path must give the result of both steps in turn.
      float rounded = static_cast<float>(indices[i]);
      ASSERT_EQ(bitsOf(f32f32[i]), bitsOf(floats[i])) << n << " " << i;
      ASSERT_EQ(f32f16[i].bits, narrowed.bits) << n << " " << i << " " << floats[i];
      ASSERT_EQ(bitsOf(f16f32[i]), bitsOf(widened)) << n << " " << i << " " << halfBits[i];
      ASSERT_EQ(f16f16[i].bits, halfBits[i]) << n << " " << i;
      ASSERT_EQ(u32f32[i], rounded) << n << " " << i;
      ASSERT_EQ(u32f16[i].bits, float16::fromFloat(rounded).bits) << n << " " << i;
    }
  }
}

TEST_F(CopyCastTest, RoundTripAndKnownValues) {
  Tensor source = pool.of<float>(Type::float32, {2}, {1.5f, -2.0f});
  Tensor half = pool.make({2}, Type::float16);
  Tensor back = pool.make({2}, Type::float32);
  cpu::CopyCast(half, source);
  cpu::CopyCast(back, half);
  EXPECT_EQ(std::vector<float>(back->data<float>(), back->data<float>() + 2), (std::vector<float>{1.5f, -2.0f}));

  // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even 16777216; 4294967295
  // rounds up to 2^32.
  Tensor indices = pool.of<std::uint32_t>(Type::uint32, {3}, {16777217u, 4294967295u, 3u});
  Tensor floats = pool.make({3}, Type::float32);
  cpu::CopyCast(floats, indices);
  EXPECT_EQ(std::vector<float>(floats->data<float>(), floats->data<float>() + 3),
            (std::vector<float>{16777216.f, 4294967296.f, 3.f}));

  // Narrowing truncates: just below 1 + 2^-10 stays 1, 65535 stays the largest finite half.
  Tensor edges = pool.of<float>(Type::float32, {2}, {1.00097f, 65535.f});
  Tensor edgeHalves = pool.make({2}, Type::float16);
  cpu::CopyCast(edgeHalves, edges);
  // 0x3C00 is 1 and 0x7BFF is 65504. Rounding to nearest would give 0x3C01 and infinity instead.
  EXPECT_EQ(edgeHalves->data<float16>()[0].bits, 0x3C00);
  EXPECT_EQ(edgeHalves->data<float16>()[1].bits, 0x7BFF);
}

TEST_F(CopyCastTest, EmptySourceWritesNothing) {
  Tensor empty = pool.make({0}, Type::float32);
  Tensor out = pool.of<float>(Type::float32, {2}, {5.f, 6.f});
  // The destination has two elements and the source none, so the old values must stay.
  cpu::CopyCast(out, empty);
  EXPECT_EQ(out->data<float>()[0], 5.f);

  float16 untouched = float16::fromBits(0xABCD);
  const float16 source = float16::fromBits(1);
  cpu::CopyCastTo(&untouched, &source, 0);
  // A negative count must behave like zero, not turn into a huge unsigned length.
  cpu::CopyCastTo(&untouched, &source, -3);
  EXPECT_EQ(untouched.bits, 0xABCD);
}

TEST_F(CopyCastTest, UnsupportedTypesAndShortDestinationsAbortWithoutWriting) {
  struct Case {
    Tensor out, in;
    std::string message, site;
  } cases[] = {
      {pool.make({4}, Type::float32), pool.make({4}, Type::int8), "CopyCastFrom from type int8 not implemented",
       "valtren::cpu::CopyCast"},
      {pool.make({4}, Type::float32), pool.make({4}, Type::float64), "CopyCastFrom from type float64 not implemented",
       "valtren::cpu::CopyCast"},
      {pool.make({4}, Type::uint32), pool.make({4}, Type::float32), "CopyCastTo to type uint32 not implemented",
       "valtren::cpu::CopyCastFrom"},
      {pool.make({4}, Type::int8), pool.make({4}, Type::uint32), "CopyCastTo to type int8 not implemented",
       "valtren::cpu::CopyCastFrom"},
      // The destination must hold every source value.
      {pool.make({4}, Type::float32), pool.make({2, 3}, Type::float16), "Cannot copy 6 values into a tensor of 4 elements",
       "valtren::cpu::CopyCastFrom"},
  };
  for(auto& c : cases) {
    testing_support::exposeBlock(c.out);
    testing_support::exposeBlock(c.in);
    // The fill covers the whole memory block, which may be larger than the elements, so stray
    // writes into the remainder are caught as well.
    std::memset(c.out->data(), 0x3C, c.out->memory()->size());
    std::memset(c.in->data(), 0x01, c.in->memory()->size());
    auto cast = captureAbort([&] { cpu::CopyCast(c.out, c.in); });
    EXPECT_EQ(cast.message, c.message);
    // The abort site shows which stage refused: CopyCast rejects the source type, while
    // CopyCastFrom rejects the destination type or a destination that is too short.
    EXPECT_NE(cast.log.find("Aborted from " + c.site + " in valtren-dev/src/tensors/cpu/copy_cast:"), std::string::npos)
        << cast.log;
    std::vector<std::uint8_t> after(c.out->data<std::uint8_t>(), c.out->data<std::uint8_t>() + c.out->memory()->size());
    EXPECT_EQ(after, std::vector<std::uint8_t>(c.out->memory()->size(), 0x3C)) << c.message;
  }
}

}  // namespace
}  // namespace valtren
