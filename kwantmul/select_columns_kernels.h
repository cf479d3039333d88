#pragma once
// Column selection of a prepared B written once over a register type (register_*.h).
// Include after the register header in a kernel file; internal linkage.

#include <cstddef>
#include <cstdint>

#include "kwantmul/checks.h"

namespace kwantmul {
namespace {

// Registers of prepared column c start at (c - c % 8) * (K / W) + c % 8, then every 8th.
template <class R, class T>
void SelectColumns(const char* operation, const T* input, T* output, uint32_t K, uint32_t N,
                   const uint32_t* cols_begin, const uint32_t* cols_end) {
  constexpr unsigned W = R::kBytes / sizeof(T);
  CheckSelectColumns(operation, K, N, W, cols_begin, cols_end);
  const size_t registersPerColumn = K / W;
  const char* in = reinterpret_cast<const char*>(input);
  char* out = reinterpret_cast<char*>(output);
  for (const uint32_t* group = cols_begin; group != cols_end; group += 8) {
    const char* source[8];
    for (size_t k = 0; k < 8; ++k) {
      const size_t c = group[k];
      source[k] = in + ((c - c % 8) * registersPerColumn + c % 8) * R::kBytes;
    }
    for (size_t t = 0; t < registersPerColumn; ++t) {
      for (size_t k = 0; k < 8; ++k, out += R::kBytes) R::Store(out, R::Load(source[k] + 8 * t * R::kBytes));
    }
  }
}

}  // namespace
}  // namespace kwantmul
