#pragma once

#include <cstdint>

namespace valtren {

// Process-wide random seed: the calendar time in whole seconds, taken once, before main runs or
// at the first earlier read (a static initialiser of another file), and never changed. No option
// changes it.
class GlobalSeed {
public:
  constexpr GlobalSeed() = default;
  GlobalSeed(const GlobalSeed&) = delete;
  GlobalSeed& operator=(const GlobalSeed&) = delete;
  operator std::uint64_t() const;
};

// Constant-initialised: valid to read from any static initialiser.
extern const GlobalSeed globalSeed;

}  // namespace valtren
