/*
 * Refuses sizes the kernels cannot take: each check tests its conditions in order, and the first
 * that fails throws through Refuse, so a normal return means that all of them hold.
 */
#include "kwantmul/checks.h"

#include <cstdio>
#include <stdexcept>

namespace kwantmul {

namespace {

[[noreturn]] void Refuse(const char* operation, const char* format, uint32_t a, uint32_t b) {
  char detail[160];
  std::snprintf(detail, sizeof(detail), format, a, b);
  char message[256];
  std::snprintf(message, sizeof(message), "kwantmul::%s: %s", operation, detail);
  throw std::invalid_argument(message);
}

}  // namespace

void CheckPrepareSizes(const char* operation, uint32_t K, uint32_t N, uint32_t W) {
  if (K % W != 0) Refuse(operation, "K = %u is not a multiple of the register width %u", K, W);
  if (N % 8 != 0) Refuse(operation, "N = %u is not a multiple of %u", N, 8);
}

void CheckPrepareTransposedSizes(const char* operation, uint32_t K, uint32_t N, uint32_t W, uint32_t F) {
  if (N % 8 != 0) Refuse(operation, "N = %u is not a multiple of %u", N, 8);
  // Without columns there is nothing to lay out, so every K passes, 0 included.
  if (N == 0) return;
  if (K == 0 || K % F != 0)
    Refuse(operation, "K = %u is not a positive multiple of the float group width %u", K, F);
  // With W = 32 and F dividing 16, K = 16 passes for N = 16 (2 * 16 = 32) but not for N = 8. The
  // product is taken in 64 bits so that it cannot wrap.
  if (K % W != 0 && (uint64_t{N / 8} * K) % W != 0)
    Refuse(operation, "K = %u with N = %u does not fill whole registers", K, N);
}

void CheckSelectColumns(const char* operation, uint32_t K, uint32_t N, uint32_t W, const uint32_t* begin,
                        const uint32_t* end) {
  if (K % W != 0) Refuse(operation, "K = %u is not a multiple of the register width %u", K, W);
  const auto count = static_cast<uint64_t>(end - begin);
  if (count % 8 != 0) Refuse(operation, "%u columns are not a multiple of %u", static_cast<uint32_t>(count), 8);
  // An empty list passes, even when N is 0.
  for (const uint32_t* c = begin; c != end; ++c) {
    if (*c >= N) Refuse(operation, "column %u is not below N = %u", *c, N);
  }
}

}  // namespace kwantmul
