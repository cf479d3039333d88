#pragma once
// Size checks of the kernel entries. They run once per call, before anything is written, and
// live in a file without instruction-set flags (they format messages).

#include <cstddef>
#include <cstdint>

namespace kwantmul {

// Throws std::invalid_argument naming the operation unless K % W == 0 and N % 8 == 0.
void CheckPrepareSizes(const char* operation, uint32_t K, uint32_t N, uint32_t W);

// As above, but also accepts K a positive multiple of F with (N / 8) * K a multiple of W.
void CheckPrepareTransposedSizes(const char* operation, uint32_t K, uint32_t N, uint32_t W, uint32_t F);

// K % W == 0, a list length that is a multiple of 8, every column below N.
void CheckSelectColumns(const char* operation, uint32_t K, uint32_t N, uint32_t W, const uint32_t* begin,
                        const uint32_t* end);

}  // namespace kwantmul
