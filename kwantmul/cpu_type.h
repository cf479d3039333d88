#pragma once
// Processor levels of the integer kernels and their one-time detection.
//
// The level is probed once per process, lowered by the environment variable KWANTMUL_CPUID
// and never changes afterwards; see dispatch.h for how kernel entries are bound to it.

#include <cstdint>
#include <exception>

namespace kwantmul {

// Higher codes mean a strictly larger instruction set; the code indexes every dispatch table.
enum class CPUType : int32_t {
  Unsupported = 0,
  SSE2 = 1,
  SSSE3 = 2,
  AVX2 = 3,
  AVX512BW = 4,
  AVX512VNNI = 5,
};

// Raised by every kernel entry whose level has no variant for the operation.
class UnsupportedCPU : public std::exception {
public:
  ~UnsupportedCPU() override;
  const char* what() const noexcept override;
};

// The level the kernels run at: min(EnvironmentCPUCap(), HardwareCPUType()), computed on the
// first call (thread-safe) and cached for the life of the process.
CPUType DetectCPU();

// Highest level the processor and the operating system both support.
CPUType HardwareCPUType();

// Cap read from KWANTMUL_CPUID; AVX512VNNI (no cap) when unset, unrecognised or too long.
// An unrecognised value is reported on standard error.
CPUType EnvironmentCPUCap();

[[noreturn]] void RaiseUnsupportedCPU();

}  // namespace kwantmul
