#pragma once
// Quantisers and statistics written once over a register type (register_*.h). Include after
// the register header in a kernel file; internal linkage like the registers.

#include <cstdint>
#include <cstring>

#include "kwantmul/quantize.h"

namespace kwantmul {
namespace {

// One register of output per step: 2 float registers for 16-bit, 4 for 8-bit.
template <class R>
struct QuantizeTiles {
  using F = typename R::F;
  using I = typename R::I;
  static constexpr unsigned kF = R::kFloats;

  static I Ints(const float* in, F mult) { return R::Convert(R::Mul(R::LoadF(in), mult)); }

  static void Tile16(const float* in, int16_t* out, F mult) {
    R::Store(out, R::Pack16(Ints(in, mult), Ints(in + kF, mult)));
  }
  static I Bytes(const float* in, F mult) {
    return R::Pack8(Ints(in, mult), Ints(in + kF, mult), Ints(in + 2 * kF, mult), Ints(in + 3 * kF, mult));
  }
  static void Tile8(const float* in, int8_t* out, F mult) { R::Store(out, Bytes(in, mult)); }
  static void TileU8(const float* in, uint8_t* out, F mult) { R::Store(out, R::AddByte127(Bytes(in, mult))); }
};

// Whole registers straight from the input; a partial last register goes through a stack
// buffer so only `count` inputs are read and exactly `count` outputs written.
template <class R, class T, void (*Tile)(const float*, T*, typename R::F)>
void QuantizeRange(const float* input, T* output, float quant_mult, uint32_t count) {
  constexpr unsigned kStep = R::kBytes / sizeof(T);
  const typename R::F mult = R::Set1(quant_mult);
  const uint32_t whole = count - count % kStep;
  for (uint32_t i = 0; i < whole; i += kStep) Tile(input + i, output + i, mult);
  if (const uint32_t rest = count - whole) {
    float in[kStep] = {};
    T out[kStep];
    std::memcpy(in, input + whole, rest * sizeof(float));
    Tile(in, out, mult);
    std::memcpy(output + whole, out, rest * sizeof(T));
  }
}

// Element i is handled by lane i % kFloats; a partial last register is padded with zeros,
// which change neither a maximum of magnitudes nor a sum.
template <class R>
typename R::F LoadPartial(const float* p, size_t n) {
  float buffer[R::kFloats] = {};
  std::memcpy(buffer, p, n * sizeof(float));
  return R::LoadF(buffer);
}

template <class R>
float MaxAbsoluteRange(const float* begin, const float* end) {
  const size_t n = static_cast<size_t>(end - begin);
  const size_t whole = n - n % R::kFloats;
  typename R::F acc = R::ZeroF();
  for (size_t i = 0; i < whole; i += R::kFloats) acc = R::Max(acc, R::Abs(R::LoadF(begin + i)));
  if (whole != n) acc = R::Max(acc, R::Abs(LoadPartial<R>(begin + whole, n - whole)));
  return R::HorizontalMax(acc);
}

template <class R>
MeanDeviation MeanStdRange(const float* begin, const float* end, bool absolute) {
  const size_t n = static_cast<size_t>(end - begin);
  const size_t whole = n - n % R::kFloats;
  typename R::F sum = R::ZeroF(), squares = R::ZeroF();
  auto add = [&](typename R::F v) {
    if (absolute) v = R::Abs(v);
    sum = R::Add(sum, v);
    squares = R::Add(squares, R::Mul(v, v));
  };
  for (size_t i = 0; i < whole; i += R::kFloats) add(R::LoadF(begin + i));
  if (whole != n) add(LoadPartial<R>(begin + whole, n - whole));
  const float count = static_cast<float>(static_cast<uint32_t>(n));
  const float mean = R::HorizontalSum(sum) / count;
  const float meanSquare = mean * mean;
  const float variance = R::HorizontalSum(squares) / count - meanSquare;
  // The builtin, not std::sqrt: an inline library function could be shared across files of
  // different instruction sets.
  return {mean, __builtin_sqrtf(variance)};
}

}  // namespace
}  // namespace kwantmul
