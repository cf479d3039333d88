#pragma once
// Tests that run once per instruction level. An instance whose level this processor lacks is
// reported as skipped by the test runner instead of passing without having run.

#include <gtest/gtest.h>

#include <string>

#include "kwantmul/cpu_type.h"
#include "kwantmul/tests/quantize_model.h"

namespace kwantmul {
namespace test {

inline constexpr CPUType kLevels[] = {CPUType::SSE2, CPUType::SSSE3, CPUType::AVX2, CPUType::AVX512BW,
                                      CPUType::AVX512VNNI};

inline std::string LevelName(CPUType level) {
  switch (level) {
    case CPUType::SSE2: return "SSE2";
    case CPUType::SSSE3: return "SSSE3";
    case CPUType::AVX2: return "AVX2";
    case CPUType::AVX512BW: return "AVX512BW";
    case CPUType::AVX512VNNI: return "AVX512VNNI";
    default: return "Unsupported";
  }
}

inline std::string LevelParamName(const testing::TestParamInfo<CPUType>& info) { return LevelName(info.param); }

class AtLevel : public testing::TestWithParam<CPUType> {
protected:
  void SetUp() override {
    if (!Runs(GetParam())) GTEST_SKIP() << "this processor has no " << LevelName(GetParam());
  }
};

}  // namespace test
}  // namespace kwantmul

// A fixture of per-level tests, instantiated for every level.
#define KWANTMUL_LEVEL_SUITE(Suite)                                                              \
  class Suite : public ::kwantmul::test::AtLevel {};                                              \
  INSTANTIATE_TEST_SUITE_P(Levels, Suite, ::testing::ValuesIn(::kwantmul::test::kLevels),        \
                           ::kwantmul::test::LevelParamName)
