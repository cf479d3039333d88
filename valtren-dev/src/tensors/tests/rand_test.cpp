/*
 * Random fills are compared value by value with a std::mt19937 run beside them, so these tests pin
 * the exact sequence a seed gives. Tensors come from a TensorPool, are filled through two helpers
 * that copy the result into a vector, and are compared with a reference twister or a second
 * generator of equal seed. A generator's state advances as it draws, so the order of fills within
 * a test matters. Refusals are caught with captureAbort.
 */
#include "tensors/rand.h"

#include "tensors/cpu/backend.h"
#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::TensorPool;

// The generator is taken by reference, so its sequence runs on into the next call. With n = 0 the
// result is an empty vector.
std::vector<float> fillUniform(RandomGenerator& generator, TensorPool& pool, int n, float a, float b) {
  Tensor t = pool.make({n}, Type::float32);
  generator.uniform(t, a, b);
  std::vector<float> values;
  t->get(values);
  return values;
}

std::vector<float> fillNormal(RandomGenerator& generator, TensorPool& pool, int n, float mean, float stddev) {
  Tensor t = pool.make({n}, Type::float32);
  generator.normal(t, mean, stddev);
  std::vector<float> values;
  t->get(values);
  return values;
}

// A CPU backend whose device then claims to be a GPU: the generator must refuse its tensors.
class GpuClaimingBackend : public cpu::Backend {
public:
  // The base is built for a CPU device and the type is changed afterwards, so everything but the
  // reported device type stays that of the CPU backend.
  GpuClaimingBackend() : cpu::Backend(DeviceId(0, DeviceType::cpu), 1) { deviceId_.type = DeviceType::gpu; }
};

TEST(StdlibRandomGenerator, UniformTakesOneTwisterOutputPerElementScaledInSinglePrecision) {
  TensorPool pool;
  const std::uint64_t seed = 0x1234567890abcdefULL;
  StdlibRandomGenerator generator(seed);
  std::vector<float> values = fillUniform(generator, pool, 1000, -0.5f, 2.0f);

  // The cast keeps the low 32 bits of the seed, 0x90abcdef.
  std::mt19937 twister(static_cast<std::uint32_t>(seed));
  for(std::size_t i = 0; i < values.size(); ++i) {
    // An output of 2147483648 gives u = 0.5 and then 0.5 * 2.5 - 0.5 = 0.75. The steps stay in
    // float, since rounding through double could break the exact comparison below.
    float u = static_cast<float>(twister()) / 4294967296.0f;
    ASSERT_EQ(values[i], u * (2.0f - -0.5f) + -0.5f) << "element " << i;
  }
}

TEST(StdlibRandomGenerator, SequencesFollowTheLowThirtyTwoBitsOfTheSeedAndCarryOver) {
  TensorPool pool;
  // 42 + (7 << 32) differs from 42 only above bit 31, so it has to give the same sequence.
  StdlibRandomGenerator first(42), same(42), highBitsOnly(42 + (7ULL << 32)), other(43);

  std::vector<float> a1 = fillUniform(first, pool, 17, 0.f, 1.f);
  std::vector<float> a2 = fillUniform(first, pool, 17, 0.f, 1.f);
  EXPECT_EQ(fillUniform(same, pool, 17, 0.f, 1.f), a1);
  EXPECT_EQ(fillUniform(same, pool, 17, 0.f, 1.f), a2);
  EXPECT_EQ(fillUniform(highBitsOnly, pool, 17, 0.f, 1.f), a1);
  EXPECT_NE(fillUniform(other, pool, 17, 0.f, 1.f), a1);
  // The second fill continues the sequence instead of repeating it.
  EXPECT_NE(a2, a1);
}

TEST(StdlibRandomGenerator, EmptyTensorsAndEqualBoundsAreHarmless) {
  TensorPool pool;
  StdlibRandomGenerator generator(5), fresh(5);
  // Zero-length fills must draw nothing, or generator would be ahead of fresh in the comparison
  // that follows.
  fillUniform(generator, pool, 0, 0.f, 1.f);
  fillNormal(generator, pool, 0, 0.f, 1.f);
  EXPECT_EQ(fillUniform(generator, pool, 9, 0.f, 1.f), fillUniform(fresh, pool, 9, 0.f, 1.f));

  // Equal bounds make the width 0, so u * 0 + 3.25 is exactly 3.25 whatever was drawn.
  for(float v : fillUniform(generator, pool, 9, 3.25f, 3.25f))
    EXPECT_EQ(v, 3.25f);
}

TEST(StdlibRandomGenerator, NormalStartsAFreshDistributionEveryCall) {
  TensorPool pool;
  StdlibRandomGenerator generator(2024);
  // Odd lengths: the polar method draws pairs, so a kept second value would shift the next call.
  std::vector<float> first = fillNormal(generator, pool, 3, 1.f, 2.f);
  std::vector<float> second = fillNormal(generator, pool, 5, 1.f, 2.f);

  std::mt19937 twister(2024);
  std::normal_distribution<float> d1(1.f, 2.f);
  for(float v : first)
    EXPECT_EQ(v, d1(twister));
  // The twister runs on while the distribution starts anew. Three values drawn in pairs leave a
  // spare fourth, which must be dropped together with d1.
  std::normal_distribution<float> d2(1.f, 2.f);
  for(float v : second)
    EXPECT_EQ(v, d2(twister));
}

TEST(StdlibRandomGenerator, NormalHasTheRequestedMoments) {
  TensorPool pool;
  StdlibRandomGenerator generator(7);
  std::vector<float> values = fillNormal(generator, pool, 20001, -3.f, 0.5f);
  double sum = 0, squares = 0;
  for(float v : values) {
    sum += v;
    squares += double(v) * v;
  }
  double mean = sum / values.size();
  // The mean of the squares should be near 9.25, and 9.25 - 9 = 0.25 has the requested root 0.5.
  // At 20001 samples the standard error of the mean is about 0.0035, well inside the 0.02 allowed.
  double variance = squares / values.size() - mean * mean;
  EXPECT_NEAR(mean, -3.0, 0.02);
  EXPECT_NEAR(std::sqrt(variance), 0.5, 0.01);
}

TEST(StdlibRandomGenerator, RefusesOtherTypesFirstThenOtherDevices) {
  TensorPool pool;
  StdlibRandomGenerator generator(1), fresh(1);

  // This tensor is on the CPU and the one further down is float32, so each refusal has a single
  // cause.
  Tensor ints = pool.make({4}, Type::int32);
  EXPECT_EQ(captureAbort([&] { generator.uniform(ints, 0.f, 1.f); }).message,
            "Requested type (float32) and underlying type (int32) do not match");
  EXPECT_EQ(captureAbort([&] { generator.normal(ints, 0.f, 1.f); }).message,
            "Requested type (float32) and underlying type (int32) do not match");

  auto gpuLike = std::make_shared<GpuClaimingBackend>();
  std::vector<float> storage(4, 9.f);
  // The block points into storage, so the vector must stay alive and unresized while the tensor is
  // used, and a stray write would show up in it.
  Tensor elsewhere(new TensorBase(IntrusivePtr<MemoryBlock>(new MemoryBlock(
                                      reinterpret_cast<std::uint8_t*>(storage.data()), sizeof(float) * 4)),
                                  {4}, Type::float32, gpuLike));
  auto uniform = captureAbort([&] { generator.uniform(elsewhere, 0.f, 1.f); });
  EXPECT_EQ(uniform.message, "StdlibRandomGenerator can only be used for CPU tensors");
  EXPECT_NE(uniform.log.find("valtren::StdlibRandomGenerator::uniform"), std::string::npos) << uniform.log;
  EXPECT_EQ(captureAbort([&] { generator.normal(elsewhere, 0.f, 1.f); }).message,
            "StdlibRandomGenerator can only be used for CPU tensors");
  EXPECT_EQ(storage, std::vector<float>(4, 9.f));

  // Refused fills drew nothing.
  EXPECT_EQ(fillUniform(generator, pool, 6, 0.f, 1.f), fillUniform(fresh, pool, 6, 0.f, 1.f));
}

TEST(CreateRandomGenerator, GivesATwisterForTheCpuOnly) {
  TensorPool pool;
  // The device number 3 does not matter for a CPU; the seed alone decides the sequence.
  auto generator = createRandomGenerator(99, DeviceId(3, DeviceType::cpu));
  StdlibRandomGenerator reference(99);
  EXPECT_EQ(fillUniform(*generator, pool, 8, 0.f, 1.f), fillUniform(reference, pool, 8, 0.f, 1.f));

  auto refused = captureAbort([] { createRandomGenerator(99, DeviceId(0, DeviceType::gpu)); });
  EXPECT_EQ(refused.message, "StdlibRandomGenerator can only be used for CPU tensors");
  EXPECT_NE(refused.log.find("valtren::createRandomGenerator"), std::string::npos) << refused.log;
}

}  // namespace
}  // namespace valtren
