#pragma once
// A dispatched kernel entry: the six variants of one operation, one per processor level, in a
// constant table. Being constant-initialised, an entry is complete before any code of the process
// runs (static initialisers of other files included) and can never be rebound. Calling it runs
// the variant of the level DetectCPU() gives, which is probed once and then fixed.

#include "kwantmul/cpu_type.h"

namespace kwantmul {

template <class F>
class Dispatched {
public:
  using Fn = F;

  constexpr Dispatched(F unsupported, F sse2, F ssse3, F avx2, F avx512bw, F avx512vnni)
      : table_{unsupported, sse2, ssse3, avx2, avx512bw, avx512vnni} {}
  Dispatched(const Dispatched&) = default;
  Dispatched& operator=(const Dispatched&) = delete;

  // A conversion, so that `Entry(args...)` calls the variant and `Entry == f` compares it.
  operator F() const { return table_[static_cast<int32_t>(DetectCPU())]; }

private:
  F table_[6];
};

}  // namespace kwantmul
