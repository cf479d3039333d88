#pragma once

// The engine's half-precision value: IEEE binary16 bits and nothing else. Narrowing truncates
// toward zero so that converting a stored model twice never drifts; widening is exact.

#include <cstdint>

namespace valtren {

struct float16 {
  std::uint16_t bits = 0;

  float16() = default;
  explicit float16(float value) : bits(fromFloat(value).bits) {}

  static float16 fromBits(std::uint16_t raw) {
    float16 h;
    h.bits = raw;
    return h;
  }
  static float16 fromFields(std::uint16_t fraction, std::uint16_t exponent, std::uint16_t sign) {
    return fromBits(static_cast<std::uint16_t>(((sign & 1u) << 15) | ((exponent & 0x1Fu) << 10) | (fraction & 0x3FFu)));
  }

  static float16 fromFloat(float value);
  static float toFloat(float16 value);
  float toFloat() const { return toFloat(*this); }
  operator float() const { return toFloat(*this); }

  bool isNaN() const { return (bits & 0x7C00u) == 0x7C00u && (bits & 0x3FFu) != 0; }

  float16 operator+(float16 other) const;
  float16& operator+=(float16 other) { return *this = *this + other; }
  bool operator<(float16 other) const;
};

static_assert(sizeof(float16) == 2, "float16 must be exactly its 16 bits");

}  // namespace valtren
