/*
 * Checks how options turn into backend flags, and that the random generator follows the seed.
 * Flags are only raised by configuration, never cleared, so the tests take a fresh backend per
 * case except where that accumulation is itself the subject. The last test compares generators by
 * the numbers they draw, which makes the order of the draws matter.
 */
#include "tensors/cpu/backend.h"

#include "common/global_seed.h"
#include "common/options.h"
#include "tensors/rand.h"
#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;

// Sets all four options that the configure tests rely on; the test of a missing precision builds
// its own set instead.
std::shared_ptr<Options> precisionOptions(const std::string& precision, bool dumpQuantMult = false) {
  auto options = std::make_shared<Options>();
  options->set("clip-gemm", 0.f, "gemm-precision", precision, "dump-quantmult", dumpQuantMult,
               "use-legacy-batching", false);
  return options;
}

std::shared_ptr<cpu::Backend> newBackend() {
  return std::make_shared<cpu::Backend>(DeviceId(0, DeviceType::cpu), 1);
}

// int16, int8, shifted, shiftedAll, dumpQuantMult, precomputedAlpha
typedef std::vector<bool> Flags;

// The order here must match the comment above and the literal lists in the tests, since the flags
// are compared by position.
Flags flagsOf(cpu::Backend& b) {
  return {b.isGemmInt16(), b.isGemmInt8(), b.isGemmShifted(), b.isGemmShiftedAll(), b.isDumpQuantMult(),
          b.isPrecomputedAlpha()};
}

struct PrecisionCase {
  std::string precision;
  bool dumpQuantMult;
  Flags expected;
};

// Configures one new backend per precision name and compares all six flags, so a flag raised by
// mistake fails as well as a missing one.
TEST(CpuBackend, EveryPrecisionRaisesItsFlags) {
  const std::vector<PrecisionCase> cases = {
      {"float32", false, {0, 0, 0, 0, 0, 0}},
      {"int16", false, {1, 0, 0, 0, 0, 0}},
      {"int8", false, {0, 1, 0, 0, 0, 0}},
      {"int8Alpha", false, {0, 1, 0, 0, 0, 1}},
      {"int8shift", false, {0, 1, 1, 0, 0, 0}},
      {"int8shiftAlpha", false, {0, 1, 1, 0, 0, 1}},
      {"int8shiftAll", false, {0, 1, 1, 1, 0, 0}},
      {"int8shiftAlphaAll", false, {0, 1, 1, 1, 0, 1}},
      // Dumping the multipliers forces the shifted 8-bit path and ignores the precision.
      {"float32", true, {0, 1, 1, 1, 1, 0}},
      {"int16", true, {0, 1, 1, 1, 1, 0}},
      {"no such precision", true, {0, 1, 1, 1, 1, 0}},
  };
  for(const auto& c : cases) {
    auto backend = newBackend();
    backend->configure(precisionOptions(c.precision, c.dumpQuantMult));
    EXPECT_EQ(flagsOf(*backend), c.expected) << c.precision << " dump=" << c.dumpQuantMult;
    EXPECT_FALSE(backend->isLegacyBatching());
  }
}

// Names must match exactly: other capitals, a trailing space and the empty string are all refused.
TEST(CpuBackend, UnknownPrecisionAbortsWithoutRaisingAFlag) {
  for(std::string precision : {"Int8", "int8 ", "INT16", "fp16", "", "int8shiftall"}) {
    auto backend = newBackend();
    auto failure = captureAbort([&] { backend->configure(precisionOptions(precision)); });
    EXPECT_EQ(failure.message, "Unsupported GEMM precision type: " + precision);
    // The log must also name the function and source file that gave up, not just the reason.
    EXPECT_NE(failure.log.find("valtren::cpu::Backend::setGemmPrecision in valtren-dev/src/tensors/cpu/backend:"),
              std::string::npos)
        << failure.log;
    // The refusal comes before any setter has run, so a caller that catches it finds the backend
    // as it was.
    EXPECT_EQ(flagsOf(*backend), Flags(6, false)) << precision;
  }
}

// The precision is read even though the dump option would override its value, so leaving it out
// aborts while a nonsense name, as in the table above, does not.
TEST(CpuBackend, PrecisionIsRequiredEvenWhenTheDumpDecides) {
  auto options = std::make_shared<Options>();
  options->set("clip-gemm", 0.f, "dump-quantmult", true, "use-legacy-batching", false);
  auto backend = newBackend();
  EXPECT_EQ(captureAbort([&] { backend->configure(options); }).message,
            "Required option 'gemm-precision' has not been set");
}

// The three calls leave the union of their flags: int16 from the first, int8 and the precomputed
// alpha from the second. float32 raises nothing and, unlike a reset, clears nothing.
TEST(CpuBackend, ConfigureOnlyEverRaisesFlags) {
  auto backend = newBackend();
  backend->setGemmPrecision(precisionOptions("int16"));
  backend->setGemmPrecision(precisionOptions("int8Alpha"));
  backend->setGemmPrecision(precisionOptions("float32"));
  EXPECT_EQ(flagsOf(*backend), Flags({1, 1, 0, 0, 0, 1}));
}

// Raising the wider flag also raises the shifted one, but lowering it touches only itself, so a
// caller who wants both off must clear both.
TEST(CpuBackend, ShiftedAllImpliesShiftedButClearingItDoesNot) {
  auto backend = newBackend();
  backend->setGemmShiftedAll(true);
  EXPECT_TRUE(backend->isGemmShifted());
  backend->setGemmShiftedAll(false);
  EXPECT_FALSE(backend->isGemmShiftedAll());
  EXPECT_TRUE(backend->isGemmShifted());
}

TEST(CpuBackend, ClipAndLegacyBatchingComeFromTheOptions) {
  // The clip value is passed on unchanged, negative ones included, and is 0 until configure runs.
  for(float clip : {0.f, 2.5f, -1.5f}) {
    auto options = precisionOptions("float32");
    options->set("clip-gemm", clip, "use-legacy-batching", true);
    auto backend = newBackend();
    EXPECT_EQ(backend->clip(), 0.f);
    backend->configure(options);
    EXPECT_EQ(backend->clip(), clip);
    EXPECT_TRUE(backend->isLegacyBatching());
  }
}

TEST(CpuBackend, CarriesItsDeviceAndAGeneratorFromItsSeed) {
  testing_support::TensorPool pool;
  // Draws five uniform values and thereby advances the backend's generator; a second call on the
  // same backend would return the next five.
  auto fill = [&](Backend& backend) {
    Tensor t = pool.make({5}, Type::float32);
    backend.randomGenerator()->uniform(t, 0.f, 1.f);
    std::vector<float> values;
    t->get(values);
    return values;
  };

  auto seeded = cpu::makeBackend(DeviceId(2, DeviceType::cpu), 77);
  EXPECT_EQ(seeded->deviceId(), DeviceId(2, DeviceType::cpu));
  // A generator built directly from the same seed gives the expected numbers. The two agree only
  // because this is the first draw from each.
  StdlibRandomGenerator reference(77);
  Tensor t = pool.make({5}, Type::float32);
  reference.uniform(t, 0.f, 1.f);
  std::vector<float> expected;
  t->get(expected);
  EXPECT_EQ(fill(*seeded), expected);
  // Every caller gets the same generator, so fills continue one sequence.
  EXPECT_EQ(seeded->randomGenerator(), seeded->randomGenerator());

  // Without a seed argument the backend takes globalSeed. Two separate backends are needed, as
  // each must be at the start of its sequence.
  auto processSeeded = cpu::makeBackend(DeviceId(0, DeviceType::cpu));
  auto explicitSeed = cpu::makeBackend(DeviceId(0, DeviceType::cpu), static_cast<std::size_t>(globalSeed));
  EXPECT_EQ(fill(*processSeeded), fill(*explicitSeed));

  // The device type is refused while the backend is being made, with the generator's message,
  // before any tensor is filled.
  EXPECT_EQ(captureAbort([] { cpu::makeBackend(DeviceId(0, DeviceType::gpu), 1); }).message,
            "StdlibRandomGenerator can only be used for CPU tensors");
}

}  // namespace
}  // namespace valtren
