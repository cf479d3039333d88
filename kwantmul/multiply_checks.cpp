/*
 * Rejects operand sizes that the kernels could not cover with whole registers and whole blocks of
 * 8 columns.
 */
#include "kwantmul/multiply_checks.h"

#include <cstdio>
#include <stdexcept>

namespace kwantmul {

void CheckMultiplySizes(const char* operation, uint32_t width, uint32_t B_cols, uint32_t W) {
  char message[256];
  // A width of 0 passes, but W must not be 0.
  if (width % W != 0) {
    std::snprintf(message, sizeof(message), "kwantmul::%s: width = %u is not a multiple of the register width %u",
                  operation, width, W);
    throw std::invalid_argument(message);
  }
  if (B_cols % 8 != 0) {
    std::snprintf(message, sizeof(message), "kwantmul::%s: B_cols = %u is not a multiple of 8", operation, B_cols);
    throw std::invalid_argument(message);
  }
}

}  // namespace kwantmul
