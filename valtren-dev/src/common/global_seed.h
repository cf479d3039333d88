#pragma once

#include <cstdint>

namespace valtren {

// Process-wide random seed: the calendar time in whole seconds, taken once before main runs.
// No option changes it.
extern const uint64_t globalSeed;

}  // namespace valtren
