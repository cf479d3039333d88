#pragma once

// Pieces the whole-model benchmarks share: the CPU time of the measuring thread and the name of
// the integer instruction level the run uses.

#include "kwantmul/cpu_type.h"

#include <ctime>

namespace valtren {
namespace bench {

// The machine is shared, so wall time would measure the other processes as well.
inline double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

inline const char* levelName() {
  switch(kwantmul::DetectCPU()) {
    case kwantmul::CPUType::SSE2: return "SSE2";
    case kwantmul::CPUType::SSSE3: return "SSSE3";
    case kwantmul::CPUType::AVX2: return "AVX2";
    case kwantmul::CPUType::AVX512BW: return "AVX512BW";
    case kwantmul::CPUType::AVX512VNNI: return "AVX512VNNI";
    default: return "none";
  }
}

}  // namespace bench
}  // namespace valtren
