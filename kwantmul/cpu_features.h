#pragma once
// The processor facts the level decision reads, separated from the CPUID instruction so the
// decision can be exercised for processors other than the one running the tests.

#include <cstdint>

#include "kwantmul/cpu_type.h"

namespace kwantmul {

struct CPUFeatures {
  int32_t highestLeaf = 0;  // CPUID leaf 0 EAX, compared as a signed number
  uint32_t leaf1Ecx = 0;
  uint32_t leaf1Edx = 0;
  uint32_t leaf7Ebx = 0;  // leaf 7, sub-leaf 0
  uint32_t leaf7Ecx = 0;
  uint64_t xcr0 = 0;  // XGETBV(0); meaningful only when leaf1Ecx has OSXSAVE
};

CPUFeatures ReadCPUFeatures();

CPUType LevelFromFeatures(const CPUFeatures& features);

// value is KWANTMUL_CPUID or nullptr when unset.
CPUType CapFromEnvironmentValue(const char* value);

}  // namespace kwantmul
