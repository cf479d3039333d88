#pragma once
// Size checks of the multiply and bias entries, run once per call before anything is written;
// kept in a file without instruction-set flags because they format messages.

#include <cstdint>

namespace kwantmul {

// Throws std::invalid_argument naming the operation unless width % W == 0 and B_cols % 8 == 0.
void CheckMultiplySizes(const char* operation, uint32_t width, uint32_t B_cols, uint32_t W);

}  // namespace kwantmul
