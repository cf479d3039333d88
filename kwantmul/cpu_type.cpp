#include "kwantmul/cpu_type.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kwantmul/cpu_features.h"

namespace kwantmul {

namespace {

constexpr uint32_t bit(unsigned n) { return uint32_t{1} << n; }

// Leaf 1 ECX.
constexpr uint32_t kSSSE3 = bit(9);
constexpr uint32_t kOSXSAVE = bit(27);
constexpr uint32_t kAVX = bit(28);
// Leaf 1 EDX.
constexpr uint32_t kSSE2 = bit(26);
// Leaf 7 EBX.
constexpr uint32_t kAVX2 = bit(5);
constexpr uint32_t kAVX512F = bit(16);
constexpr uint32_t kAVX512DQ = bit(17);
constexpr uint32_t kAVX512BW = bit(30);
constexpr uint32_t kAVX512VL = bit(31);
// Leaf 7 ECX.
constexpr uint32_t kAVX512VNNI = bit(11);

// XCR0: the register state the operating system saves on a context switch.
constexpr uint64_t kXmmYmmState = 0x6;     // SSE and AVX state
constexpr uint64_t kZmmState = 0xE0;       // opmask, upper halves of zmm0-15, zmm16-31

uint64_t ReadXCR0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t{edx} << 32) | eax;
}

}  // namespace

UnsupportedCPU::~UnsupportedCPU() = default;

const char* UnsupportedCPU::what() const noexcept {
  return "Integer matrix multiplication has not been efficiently implemented for your CPU.";
}

void RaiseUnsupportedCPU() { throw UnsupportedCPU(); }

CPUFeatures ReadCPUFeatures() {
  CPUFeatures f;
  unsigned eax, ebx, ecx, edx;
  __cpuid_count(0, 0, eax, ebx, ecx, edx);
  f.highestLeaf = static_cast<int32_t>(eax);
  if (f.highestLeaf >= 1) {
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    f.leaf1Ecx = ecx;
    f.leaf1Edx = edx;
    // Executing XGETBV without OSXSAVE would fault.
    if (f.leaf1Ecx & kOSXSAVE) f.xcr0 = ReadXCR0();
  }
  if (f.highestLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.leaf7Ebx = ebx;
    f.leaf7Ecx = ecx;
  }
  return f;
}

CPUType LevelFromFeatures(const CPUFeatures& f) {
  if (f.highestLeaf >= 7) {
    // The instruction bits alone do not say that the operating system saves the wide
    // registers; without that a wide kernel would fault or lose state on a task switch.
    const bool osxsave = (f.leaf1Ecx & kOSXSAVE) != 0;
    const bool ymmSaved = osxsave && (f.xcr0 & kXmmYmmState) == kXmmYmmState;
    const bool zmmSaved = ymmSaved && (f.xcr0 & kZmmState) == kZmmState;
    const bool avx2 = ymmSaved && (f.leaf1Ecx & kAVX) && (f.leaf7Ebx & kAVX2);
    // The 512-bit kernels are built for AVX2 and the foundation, byte-word, dword-qword and
    // vector-length subsets together, so all of them must be present.
    const uint32_t avx512Subsets = kAVX512F | kAVX512DQ | kAVX512BW | kAVX512VL;
    const bool avx512 = avx2 && zmmSaved && (f.leaf7Ebx & avx512Subsets) == avx512Subsets;
    if (avx512 && (f.leaf7Ecx & kAVX512VNNI)) return CPUType::AVX512VNNI;
    if (avx512) return CPUType::AVX512BW;
    if (avx2) return CPUType::AVX2;
  }
  if (f.highestLeaf >= 1) {
    if (f.leaf1Ecx & kSSSE3) return CPUType::SSSE3;
    if (f.leaf1Edx & kSSE2) return CPUType::SSE2;
  }
  return CPUType::Unsupported;
}

CPUType HardwareCPUType() { return LevelFromFeatures(ReadCPUFeatures()); }

CPUType CapFromEnvironmentValue(const char* value) {
  // Values of more than 10 characters do not fit the 11-byte read and are ignored silently.
  if (value == nullptr || std::strlen(value) > 10) return CPUType::AVX512VNNI;
  static const struct {
    const char* name;
    CPUType level;
  } kNames[] = {
      {"AVX512VNNI", CPUType::AVX512VNNI}, {"AVX512BW", CPUType::AVX512BW}, {"AVX2", CPUType::AVX2},
      {"SSSE3", CPUType::SSSE3},           {"SSE2", CPUType::SSE2},
  };
  for (const auto& entry : kNames) {
    if (std::strcmp(value, entry.name) == 0) return entry.level;
  }
  std::fprintf(stderr, "Ignoring unrecognized KWANTMUL_CPUID %s\n", value);
  return CPUType::AVX512VNNI;
}

CPUType EnvironmentCPUCap() { return CapFromEnvironmentValue(std::getenv("KWANTMUL_CPUID")); }

CPUType DetectCPU() {
  static const CPUType level = [] {
    const CPUType cap = EnvironmentCPUCap();
    const CPUType hardware = HardwareCPUType();
    return static_cast<uint32_t>(cap) < static_cast<uint32_t>(hardware) ? cap : hardware;
  }();
  return level;
}

}  // namespace kwantmul
