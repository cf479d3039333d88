/*
 * Checks how the instruction level is chosen and that the library's entries are bound to the
 * variants of that level. The choice is tested in two parts, as a function of CPU feature words
 * and as a cap read from KWANTMUL_CPUID. The detected level stays fixed for the life of a process,
 * so other caps are tested in child processes started through death tests. In those children
 * WrongBindings and SSE2Failures print details to standard output and return a count that becomes
 * the exit code, which leaves standard error free for matching the library's own message.
 */
#include "kwantmul/cpu_type.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "kwantmul/cpu_features.h"
#include "kwantmul/dispatch.h"
#include "kwantmul/kwantmul.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace {

// Evaluated while the process starts, quite possibly before the initialisers of the files that
// define the entries: a table filled by such an initialiser would still be empty here.
const bool boundDuringStart = static_cast<decltype(Quantize16)::Fn>(Quantize16) != nullptr
                              && static_cast<decltype(Multiply8Unquantize)::Fn>(Multiply8Unquantize) != nullptr;

TEST(Dispatch, EntriesAreCompleteBeforeStaticInitialisersAndCannotBeRebound) {
  EXPECT_TRUE(boundDuringStart);
  // Checked by the compiler: if an entry could be assigned from a function pointer or from another
  // entry, this file would not build.
  static_assert(!std::is_assignable<decltype(Quantize16)&, decltype(Quantize16)::Fn>::value, "rebinding compiles");
  static_assert(!std::is_assignable<decltype(PrepareB8)&, decltype(PrepareB8)>::value, "rebinding compiles");
}

constexpr const char* kUnsupportedText =
    "Integer matrix multiplication has not been efficiently implemented for your CPU.";

// Shifts an unsigned value, so bit(31) is well defined; n must stay below 32.
constexpr uint32_t bit(unsigned n) { return uint32_t{1} << n; }

// A processor with every feature, and the same with some taken away.
CPUFeatures Everything() {
  CPUFeatures f;
  // Leaf 7 words count only when the highest leaf reaches 7; a case below lowers this to 6 and
  // drops to SSSE3 with all leaf 7 bits still set.
  f.highestLeaf = 13;
  f.leaf1Ecx = bit(9) | bit(27) | bit(28);               // SSSE3, OSXSAVE, AVX
  f.leaf1Edx = bit(26);                                  // SSE2
  f.leaf7Ebx = bit(5) | bit(16) | bit(17) | bit(30) | bit(31);  // AVX2, AVX512 F DQ BW VL
  f.leaf7Ecx = bit(11);                                  // AVX512 VNNI
  // Bits 0 to 2 and 5 to 7. The cases below reduce it to 0x7 (no zmm state), 0x67 (bit 7 missing,
  // zmm state only partly saved) and 0x3 (bit 2 missing, no ymm state).
  f.xcr0 = 0xE7;
  return f;
}

TEST(HardwareLevel, FollowsTheInstructionBitsAndWhatTheSystemSaves) {
  struct Case {
    const char* what;
    void (*change)(CPUFeatures&);
    CPUType level;
  };
  // A level needs the levels beneath it as well as its own bits. Without the AVX2 bit the result
  // is SSSE3, even though the AVX-512 bits are still set.
  const Case cases[] = {
      {"everything", [](CPUFeatures&) {}, CPUType::AVX512VNNI},
      {"no VNNI", [](CPUFeatures& f) { f.leaf7Ecx = 0; }, CPUType::AVX512BW},
      {"system saves no zmm state", [](CPUFeatures& f) { f.xcr0 = 0x7; }, CPUType::AVX2},
      {"zmm state only partly saved", [](CPUFeatures& f) { f.xcr0 = 0x67; }, CPUType::AVX2},
      {"BW and VNNI without the foundation", [](CPUFeatures& f) { f.leaf7Ebx &= ~bit(16); }, CPUType::AVX2},
      {"BW without DQ and VL", [](CPUFeatures& f) { f.leaf7Ebx &= ~(bit(17) | bit(31)); }, CPUType::AVX2},
      {"no OSXSAVE, register state unknown", [](CPUFeatures& f) { f.leaf1Ecx &= ~bit(27); }, CPUType::SSSE3},
      {"system saves no ymm state", [](CPUFeatures& f) { f.xcr0 = 0x3; }, CPUType::SSSE3},
      {"AVX2 bit without AVX", [](CPUFeatures& f) { f.leaf1Ecx &= ~bit(28); }, CPUType::SSSE3},
      {"AVX-512 without the AVX2 bit", [](CPUFeatures& f) { f.leaf7Ebx &= ~bit(5); }, CPUType::SSSE3},
      {"leaf 7 beyond the highest leaf", [](CPUFeatures& f) { f.highestLeaf = 6; }, CPUType::SSSE3},
      {"leaf 7 with none of its bits", [](CPUFeatures& f) { f.leaf7Ebx = f.leaf7Ecx = 0; }, CPUType::SSSE3},
      {"SSE2 only",
       [](CPUFeatures& f) {
         // The leaf 7 words stay set on purpose: a highest leaf of 1 must be enough to make them
         // ignored.
         f.highestLeaf = 1;
         f.leaf1Ecx = 0;
       },
       CPUType::SSE2},
      {"leaf 1 without either bit",
       [](CPUFeatures& f) {
         f.highestLeaf = 1;
         f.leaf1Ecx = f.leaf1Edx = 0;
       },
       CPUType::Unsupported},
      {"highest leaf 0", [](CPUFeatures& f) { f.highestLeaf = 0; }, CPUType::Unsupported},
      {"highest leaf negative", [](CPUFeatures& f) { f.highestLeaf = INT32_MIN; }, CPUType::Unsupported},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    CPUFeatures f = Everything();
    c.change(f);
    EXPECT_EQ(LevelFromFeatures(f), c.level) << c.what;
  }
}

TEST(EnvironmentCap, NamesLevelsAndReportsUnknownValues) {
  struct Case {
    const char* value;
    CPUType cap;
    const char* message;
  };
  // Names must match exactly, including case and trailing spaces. Anything else leaves the top
  // level as the cap, which means no limit. The longest name has 10 characters: unknown values up
  // to that length are reported, longer ones are dropped without a message.
  const Case cases[] = {
      {nullptr, CPUType::AVX512VNNI, ""},
      {"AVX512VNNI", CPUType::AVX512VNNI, ""},
      {"AVX512BW", CPUType::AVX512BW, ""},
      {"AVX2", CPUType::AVX2, ""},
      {"SSSE3", CPUType::SSSE3, ""},
      {"SSE2", CPUType::SSE2, ""},
      {"avx2", CPUType::AVX512VNNI, "Ignoring unrecognized KWANTMUL_CPUID avx2\n"},
      {"AVX2 ", CPUType::AVX512VNNI, "Ignoring unrecognized KWANTMUL_CPUID AVX2 \n"},
      {"", CPUType::AVX512VNNI, "Ignoring unrecognized KWANTMUL_CPUID \n"},
      {"SSE4", CPUType::AVX512VNNI, "Ignoring unrecognized KWANTMUL_CPUID SSE4\n"},
      {"AVX512VNN ", CPUType::AVX512VNNI, "Ignoring unrecognized KWANTMUL_CPUID AVX512VNN \n"},  // 10 characters
      {"AVX512VNNIX", CPUType::AVX512VNNI, ""},  // does not fit: ignored silently
      {"SSE2SSE2SSE2SSE2", CPUType::AVX512VNNI, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const CPUType cap = CapFromEnvironmentValue(c.value);
    // The whole captured text is compared, so an empty message also demands silence. The null
    // value is replaced in the failure text because streaming a null char pointer is undefined.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(cap, c.cap) << (c.value ? c.value : "(unset)");
  }
}

TEST(DetectCPU, IsComputedOnceAndNeverAboveTheHardware) {
  const CPUType first = DetectCPU();
  // Relies on the enumerators rising with capability, as do WrongBindings and Below.
  EXPECT_LE(static_cast<int>(first), static_cast<int>(HardwareCPUType()));
  const char* old = std::getenv("KWANTMUL_CPUID");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("KWANTMUL_CPUID", "SSE2", 1);
  EXPECT_EQ(DetectCPU(), first);  // a later change of the environment has no effect
  // Tests the pointer and not the string: a variable set to the empty string must come back as
  // set, since it is treated differently from an unset one.
  if (old) {
    setenv("KWANTMUL_CPUID", saved.c_str(), 1);
  } else {
    unsetenv("KWANTMUL_CPUID");
  }
}

TEST(UnsupportedCPU, RaisingEntryThrowsTheFixedText) {
  std::vector<int8_t> out(16, 5);
  const std::vector<float> in(16, 1.0f);
  try {
    // Built from the entry's own type, so the raising function has the same signature as the
    // variants it stands in for.
    UnsupportedEntry<decltype(Quantize8)>::Call(in.data(), out.data(), 1.0f, 16);
    FAIL() << "no exception";
  } catch (const UnsupportedCPU& e) {
    EXPECT_STREQ(e.what(), kUnsupportedText);
  }
  EXPECT_EQ(out, std::vector<int8_t>(16, 5));
  // A plain function pointer type with a non-void result works too; the null arguments are fine
  // because the call throws before using them.
  EXPECT_THROW((UnsupportedEntry<float (*)(const float*, const float*)>::Call(nullptr, nullptr)), UnsupportedCPU);
}

// Every entry of this library holds the variant the tables give for `level`; mismatches are
// listed on standard output.
int WrongBindings(CPUType level) {
  // The numbers used below are 1 for SSE2, 2 for SSSE3, 3 for AVX2, 4 for AVX512BW and 5 for
  // AVX512VNNI.
  const int l = static_cast<int>(level);
  int wrong = 0;
  auto expect = [&](const char* name, auto pointer, auto want) {
    if (pointer != want) {
      std::printf("%s is not bound to the variant of level %d\n", name, l);
      ++wrong;
    }
  };
// For operations that have an sse2 variant: levels 1 and 2 share it, and level 5 reuses the
// avx512bw one. The op name is looked up in each variant namespace, so it must exist in all three.
#define KWANTMUL_EXPECT16(op)                                                                                 \
  expect(#op, op,                                                                                               \
         l >= 4 ? avx512bw::op : l == 3 ? avx2::op : l >= 1 ? sse2::op : UnsupportedEntry<decltype(op)>::Call)
// For operations that start at SSSE3: level 1 has no variant and must hold the raising entry, just
// as an unsupported processor does.
#define KWANTMUL_EXPECT8(op)                                                                                  \
  expect(#op, op,                                                                                               \
         l >= 4 ? avx512bw::op : l == 3 ? avx2::op : l == 2 ? ssse3::op : UnsupportedEntry<decltype(op)>::Call)
  KWANTMUL_EXPECT16(Quantize16);
  // The two float statistics belong to this group because they too have sse2 variants.
  KWANTMUL_EXPECT16(MaxAbsolute);
  KWANTMUL_EXPECT16(VectorMeanStd);
  KWANTMUL_EXPECT16(PrepareB16);
  KWANTMUL_EXPECT16(PrepareBTransposed16);
  KWANTMUL_EXPECT16(PrepareBQuantizedTransposed16);
  KWANTMUL_EXPECT16(SelectColumnsB16);
  KWANTMUL_EXPECT8(Quantize8);
  KWANTMUL_EXPECT8(QuantizeU8);
  KWANTMUL_EXPECT8(PrepareB8);
  KWANTMUL_EXPECT8(PrepareBTransposed8);
  KWANTMUL_EXPECT8(PrepareBQuantizedTransposed8);
  KWANTMUL_EXPECT8(SelectColumnsB8);
#undef KWANTMUL_EXPECT16
#undef KWANTMUL_EXPECT8
  return wrong;
}

TEST(Dispatch, ThisProcessIsBoundToTheDetectedLevel) { EXPECT_EQ(WrongBindings(DetectCPU()), 0); }

// The tests below start this test program again with KWANTMUL_CPUID set, so that detection
// and binding happen before main under that value; the child reports through its exit code
// and its standard error.
class CappedProcess : public testing::Test {
protected:
  void SetUp() override {
    // This style runs the test program afresh for the child, where a bare fork would inherit
    // entries that are already bound. It is set before each test because GoogleTest restores its
    // flags after each one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* old = std::getenv("KWANTMUL_CPUID");
    // Keeps an unset variable apart from one set to the empty string, so TearDown can restore
    // either.
    hadValue_ = old != nullptr;
    if (old) saved_ = old;
  }
  void TearDown() override {
    if (hadValue_) {
      setenv("KWANTMUL_CPUID", saved_.c_str(), 1);
    } else {
      unsetenv("KWANTMUL_CPUID");
    }
  }
  // A null value removes the variable.
  static void Set(const char* value) {
    if (value) {
      setenv("KWANTMUL_CPUID", value, 1);
    } else {
      unsetenv("KWANTMUL_CPUID");
    }
  }
  static CPUType Below(CPUType a, CPUType b) { return static_cast<int>(a) < static_cast<int>(b) ? a : b; }

private:
  bool hadValue_ = false;
  std::string saved_;
};

TEST_F(CappedProcess, EachLevelNameCapsDetectionAndBinding) {
  const struct {
    const char* name;
    CPUType level;
  } names[] = {{"SSE2", CPUType::SSE2},
               {"SSSE3", CPUType::SSSE3},
               {"AVX2", CPUType::AVX2},
               {"AVX512BW", CPUType::AVX512BW},
               {"AVX512VNNI", CPUType::AVX512VNNI}};
  for (const auto& n : names) {
    // The child inherits this value at start and then runs the test body from the top, repeating
    // the earlier Set calls. They no longer matter there, as its level is already fixed.
    Set(n.name);
    // A cap can only lower the level: on a processor that stops at AVX2, the name AVX512BW still
    // gives AVX2.
    const CPUType want = Below(n.level, HardwareCPUType());
    // The empty pattern requires a silent standard error, so a recognised name must not be
    // reported; a wrong binding shows in the exit code.
    EXPECT_EXIT(std::exit(DetectCPU() == want && WrongBindings(want) == 0 ? 0 : 1), testing::ExitedWithCode(0),
                "^$")
        << n.name;
  }
}

TEST_F(CappedProcess, UnsetOrIgnoredValuesLeaveTheHardwareLevel) {
  const struct {
    const char* value;
    const char* stderrPattern;
  } cases[] = {
      {nullptr, "^$"},
      // Reported once, however many entries are bound.
      {"avx2", "^Ignoring unrecognized KWANTMUL_CPUID avx2\n$"},
      {"AVX2 ", "^Ignoring unrecognized KWANTMUL_CPUID AVX2 \n$"},
      {"", "^Ignoring unrecognized KWANTMUL_CPUID \n$"},
      {"AVX512VNNIX", "^$"},
  };
  for (const auto& c : cases) {
    Set(c.value);
    // Read from the processor without the cap, so it is the right expectation for values that are
    // ignored.
    const CPUType hardware = HardwareCPUType();
    EXPECT_EXIT(std::exit(DetectCPU() == hardware && WrongBindings(hardware) == 0 ? 0 : 1),
                testing::ExitedWithCode(0), c.stderrPattern)
        << (c.value ? c.value : "(unset)");
  }
}

// At SSE2 every 8-bit entry raises and writes nothing; the 16-bit ones and the statistics work.
int SSE2Failures() {
  int failures = 0;
  // Records a failure and carries on, so one child run lists everything that is wrong.
  auto check = [&](const char* what, bool ok) {
    if (!ok) {
      std::printf("%s\n", what);
      ++failures;
    }
  };
  // True only for UnsupportedCPU with the exact text; returning normally or throwing anything else
  // counts as a failure.
  auto raises = [](auto&& call) {
    try {
      call();
    } catch (const UnsupportedCPU& e) {
      return std::string(e.what()) == kUnsupportedText;
    } catch (...) {
    }
    return false;
  };
  // Two registers of eight 16-bit values per column and one group of eight columns, the sizes the
  // 16-bit operations accept at this level.
  const uint32_t K = 16, N = 8;
  std::vector<float> in(K * N, 0.75f);
  std::vector<int8_t> out8(K * N, 9), in8(K * N, 3);
  std::vector<uint8_t> outU8(K * N, 9);
  const uint32_t cols[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  check("DetectCPU", DetectCPU() == CPUType::SSE2);
  check("Quantize8", raises([&] { Quantize8(in.data(), out8.data(), 2.0f, K * N); }));
  check("QuantizeU8", raises([&] { QuantizeU8(in.data(), outU8.data(), 2.0f, K * N); }));
  check("PrepareB8", raises([&] { PrepareB8(in.data(), out8.data(), 2.0f, K, N); }));
  check("PrepareBTransposed8", raises([&] { PrepareBTransposed8(in.data(), out8.data(), 2.0f, K, N); }));
  check("PrepareBQuantizedTransposed8", raises([&] { PrepareBQuantizedTransposed8(in8.data(), out8.data(), K, N); }));
  check("SelectColumnsB8", raises([&] { SelectColumnsB8(in8.data(), out8.data(), K, N, cols, cols + 8); }));
  // Both outputs were filled with 9, a value that neither input would leave behind if copied or
  // quantized.
  check("8-bit outputs untouched", out8 == std::vector<int8_t>(K * N, 9) && outU8 == std::vector<uint8_t>(K * N, 9));

  std::vector<int16_t> q16(K * N), prepared(K * N), selected(K * N);
  Quantize16(in.data(), q16.data(), 2.0f, K * N);
  // 0.75 * 2 = 1.5, which rounds to 2.
  check("Quantize16", q16 == std::vector<int16_t>(K * N, 2));
  PrepareB16(in.data(), prepared.data(), 2.0f, K, N);
  SelectColumnsB16(prepared.data(), selected.data(), K, N, cols, cols + 8);
  // With all elements equal, the prepared order looks the same as the row-major one, and the
  // column list is the identity, so q16 is the expected result of both steps.
  check("PrepareB16 and SelectColumnsB16", prepared == q16 && selected == q16);
  check("MaxAbsolute", MaxAbsolute(in.data(), in.data() + in.size()) == 0.75f);
  // The 128 values add up to exactly 96, so the mean can be compared without a tolerance.
  check("VectorMeanStd", VectorMeanStd(in.data(), in.data() + in.size(), false).mean == 0.75f);
  return failures;
}

TEST_F(CappedProcess, SSE2Raises8BitOperationsOnly) {
  Set("SSE2");
  // The check runs in the child because the entries of the parent are already bound to its own
  // level.
  EXPECT_EXIT(std::exit(SSE2Failures() == 0 ? 0 : 1), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kwantmul
