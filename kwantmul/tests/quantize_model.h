#pragma once
// Plain scalar reference for the quantisers and preparation, and which levels this
// processor can run.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kwantmul/cpu_type.h"

namespace kwantmul {
namespace test {

inline bool Runs(CPUType level) { return static_cast<int>(HardwareCPUType()) >= static_cast<int>(level); }

// The processor's float to int32 conversion: nearest, ties to even; INT32_MIN for NaN and
// anything outside the int32 range.
inline int32_t ConvertModel(float p) {
  if (std::isnan(p) || p >= 2147483648.0f || p < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(std::nearbyint(p));
}

inline int16_t Quantize16Model(float x, float mult) {
  const float p = x * mult;
  const int32_t q = ConvertModel(p);
  return static_cast<int16_t>(q < -32768 ? -32768 : q > 32767 ? 32767 : q);
}

inline int8_t Quantize8Model(float x, float mult) {
  const float p = x * mult;
  const int32_t q = ConvertModel(p);
  return static_cast<int8_t>(q < -127 ? -127 : q > 127 ? 127 : q);
}

inline uint8_t QuantizeU8Model(float x, float mult) { return static_cast<uint8_t>(Quantize8Model(x, mult) + 127); }

template <class T>
T QuantizeModel(float x, float mult);
template <>
inline int16_t QuantizeModel<int16_t>(float x, float mult) {
  return Quantize16Model(x, mult);
}
template <>
inline int8_t QuantizeModel<int8_t>(float x, float mult) {
  return Quantize8Model(x, mult);
}

// Mostly ordinary values around the range the multiplier maps to the integer range, with
// exact ties, values beyond the range, infinities and NaN mixed in.
inline std::vector<float> AwkwardFloats(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.5f);
  std::uniform_int_distribution<int> pick(0, 19);
  std::uniform_int_distribution<int> whole(-300, 300);
  std::vector<float> v(n);
  for (auto& x : v) {
    switch (pick(gen)) {
      case 0: x = whole(gen) + 0.5f; break;
      case 1: x = whole(gen) * 1000.0f; break;
      case 2: x = NAN; break;
      case 3: x = (whole(gen) < 0 ? -1 : 1) * INFINITY; break;
      case 4: x = 3e9f; break;
      default: x = normal(gen);
    }
  }
  return v;
}

// Prepared layout: element index of B[r][c] for a K-row matrix and register width W.
inline size_t PreparedIndex(size_t r, size_t c, size_t K, size_t W) {
  return ((c / 8) * (K / W) + r / W) * 8 * W + (c % 8) * W + r % W;
}

}  // namespace test
}  // namespace kwantmul
