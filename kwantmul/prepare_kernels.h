#pragma once
// Preparation of B written once over a register type (register_*.h). W = register bytes /
// element size; a tile is 8 registers, register k holding column c0 + k, rows r0 .. r0+W-1.
// Include after the register header in a kernel file; internal linkage.

#include <cstddef>
#include <cstdint>

#include "kwantmul/checks.h"

namespace kwantmul {
namespace {

// Transposes, within every 128-bit lane, the 8 x 8 matrix of 16-bit units held by r[0..7].
template <class R>
void Transpose16InLanes(typename R::I r[8]) {
  using I = typename R::I;
  const I s0 = R::UnpackLo16(r[0], r[1]), s1 = R::UnpackHi16(r[0], r[1]);
  const I s2 = R::UnpackLo16(r[2], r[3]), s3 = R::UnpackHi16(r[2], r[3]);
  const I s4 = R::UnpackLo16(r[4], r[5]), s5 = R::UnpackHi16(r[4], r[5]);
  const I s6 = R::UnpackLo16(r[6], r[7]), s7 = R::UnpackHi16(r[6], r[7]);
  const I u0 = R::UnpackLo32(s0, s2), u1 = R::UnpackHi32(s0, s2);
  const I u2 = R::UnpackLo32(s1, s3), u3 = R::UnpackHi32(s1, s3);
  const I u4 = R::UnpackLo32(s4, s6), u5 = R::UnpackHi32(s4, s6);
  const I u6 = R::UnpackLo32(s5, s7), u7 = R::UnpackHi32(s5, s7);
  r[0] = R::UnpackLo64(u0, u4);
  r[1] = R::UnpackHi64(u0, u4);
  r[2] = R::UnpackLo64(u1, u5);
  r[3] = R::UnpackHi64(u1, u5);
  r[4] = R::UnpackLo64(u2, u6);
  r[5] = R::UnpackHi64(u2, u6);
  r[6] = R::UnpackLo64(u3, u7);
  r[7] = R::UnpackHi64(u3, u7);
}

// Row-major float B. Each lane of register k first holds eight columns of one row (16-bit)
// or of two interleaved rows (8-bit, a byte pair acting as one 16-bit unit), lane l taking
// the rows 8l (16l) further down; the in-lane transpose then turns rows into columns.
template <class R, class T>
void PrepareRowMajor(const char* operation, const float* input, T* output, float quant_mult, uint32_t K,
                     uint32_t N) {
  constexpr unsigned W = R::kBytes / sizeof(T);
  CheckPrepareSizes(operation, K, N, W);
  const typename R::F mult = R::Set1(quant_mult);
  const size_t rowStride = N;
  char* out = reinterpret_cast<char*>(output);
  typename R::I regs[8];
  for (size_t c0 = 0; c0 < N; c0 += 8) {
    for (size_t r0 = 0; r0 < K; r0 += W) {
      const float* tile = input + r0 * rowStride + c0;
      for (size_t k = 0; k < 8; ++k) {
        if constexpr (sizeof(T) == 2) {
          regs[k] = R::QuantizeRowLanes16(tile + k * rowStride, 8 * rowStride, mult);
        } else {
          const float* even = tile + 2 * k * rowStride;
          regs[k] = R::InterleaveRowPairs8(R::QuantizeRowLanes16(even, 16 * rowStride, mult),
                                           R::QuantizeRowLanes16(even + rowStride, 16 * rowStride, mult));
        }
      }
      Transpose16InLanes<R>(regs);
      for (size_t k = 0; k < 8; ++k, out += R::kBytes) R::Store(out, regs[k]);
    }
  }
}

// Transposed float B (N rows of K). Register i of each group of 8 continues the stream of
// rows i, i + 8, i + 16, ... so that K need only be a multiple of the float group width.
template <class R, class T>
void PrepareTransposed(const char* operation, const float* input, T* output, float quant_mult, uint32_t K,
                       uint32_t N) {
  constexpr unsigned W = R::kBytes / sizeof(T);
  constexpr unsigned kF = R::kFloats;
  constexpr unsigned kGroups = W / kF;
  CheckPrepareTransposedSizes(operation, K, N, W, kF);
  const typename R::F mult = R::Set1(quant_mult);
  char* out = reinterpret_cast<char*>(output);
  size_t g = 0, p = 0;
  while (g < N) {
    for (size_t i = 0; i < 8; ++i, out += R::kBytes) {
      size_t row = g + i, col = p;
      typename R::I ints[kGroups];
      for (unsigned j = 0; j < kGroups; ++j, col += kF) {
        if (col == K) {
          row += 8;
          col = 0;
        }
        ints[j] = R::Convert(R::Mul(R::LoadF(input + row * K + col), mult));
      }
      if constexpr (sizeof(T) == 2) {
        R::Store(out, R::Pack16(ints[0], ints[1]));
      } else {
        R::Store(out, R::Pack8(ints[0], ints[1], ints[2], ints[3]));
      }
    }
    for (p += W; p >= K; p -= K) g += 8;
  }
}

// Already quantised transposed B: the same walk as the float forms, a register copy.
template <class R, class T>
void PrepareQuantizedTransposed(const char* operation, const T* input, T* output, uint32_t K, uint32_t N) {
  constexpr unsigned W = R::kBytes / sizeof(T);
  CheckPrepareSizes(operation, K, N, W);
  char* out = reinterpret_cast<char*>(output);
  for (size_t g = 0; g < N; g += 8) {
    for (size_t p = 0; p < K; p += W) {
      for (size_t i = 0; i < 8; ++i, out += R::kBytes) R::Store(out, R::Load(input + (g + i) * K + p));
    }
  }
}

}  // namespace
}  // namespace kwantmul
