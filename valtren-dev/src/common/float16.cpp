/*
 * Converts between float and half by moving bit fields, and adds halves as whole numbers of 2^-24
 * steps, so a sum is exact until fromSteps() cuts it to ten fraction bits. Infinities and NaNs are
 * settled before the step arithmetic, which handles finite values only. Comparison widens both
 * sides to float, which loses nothing.
 */
#include "common/float16.h"

#include <cstdlib>
#include <cstring>

namespace valtren {

namespace {

constexpr std::uint16_t kInfinity = 0x7C00;
constexpr std::uint16_t kNaN = 0x7C01;  // the one NaN pattern the engine produces

std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float bitsToFloat(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool isInfinity(std::uint16_t bits) { return (bits & 0x7FFFu) == kInfinity; }

// A finite half as a signed count of its smallest step 2^-24; every half is an exact multiple.
std::int64_t toSteps(std::uint16_t bits) {
  std::int64_t exponent = (bits >> 10) & 0x1F;
  std::int64_t fraction = bits & 0x3FF;
  // A normal half gains its hidden bit, 0x400. For 1.0 (0x3C00) the exponent is 15, giving 1024 <<
  // 14 = 2^24 steps. Exponent 31 must not get here, as it would be read as a finite number.
  std::int64_t steps = exponent == 0 ? fraction : (fraction | 0x400) << (exponent - 1);
  return (bits & 0x8000u) ? -steps : steps;
}

// Truncates an exact multiple of 2^-24 to a half, as the float narrowing does.
std::uint16_t fromSteps(std::int64_t steps) {
  if(steps == 0)
    return 0;
  std::uint16_t sign = steps < 0 ? 0x8000 : 0;
  std::uint64_t magnitude = static_cast<std::uint64_t>(steps < 0 ? -steps : steps);
  // Sums below this limit truncate: 65504 + 16 = 65520 gives 65504, not infinity.
  if(magnitude >= (std::uint64_t(1) << 40))  // 65536 and more
    return sign | kInfinity;
  if(magnitude < 1024)  // below 2^-14: subnormal, exact on the step grid
    return sign | static_cast<std::uint16_t>(magnitude);
  int top = 63 - __builtin_clzll(magnitude);  // 10 .. 39
  // The smallest normal, 1024 steps, has top 10 and so exponent 1. For 3.0, 3 * 2^24 steps have
  // top 25, giving exponent 16, fraction 0x200 and bits 0x4200.
  std::uint16_t exponent = static_cast<std::uint16_t>(top - 9);
  std::uint16_t fraction = static_cast<std::uint16_t>((magnitude >> (top - 10)) & 0x3FF);
  return sign | static_cast<std::uint16_t>(exponent << 10) | fraction;
}

}  // namespace

float16 float16::fromFloat(float value) {
  std::uint32_t f = floatBits(value);
  std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
  int e = static_cast<int>((f >> 23) & 0xFF);
  std::uint32_t m = f & 0x7FFFFFu;
  // Float zeros and subnormals lie far below the smallest half, so only the sign survives.
  if(e == 0)
    return fromBits(sign);
  if(e == 255)
    return fromBits(sign | (m == 0 ? kInfinity : kNaN));
  int E = e - 127;
  if(E < -24)
    return fromBits(sign);
  // Subnormal halves: the shift turns the 24-bit significand into steps. 2^-15 shifts by 14 to
  // 512, and 2^-24 shifts by 23 to 1.
  if(E <= -15)
    return fromBits(sign | static_cast<std::uint16_t>((0x800000u | m) >> (-E - 1)));
  // Rebiases the exponent from 127 to 15 and drops 13 fraction bits: 1.5 gives 0x3C00 | 0x200 =
  // 0x3E00.
  if(E <= 15)
    return fromBits(sign | static_cast<std::uint16_t>((E + 15) << 10) | static_cast<std::uint16_t>(m >> 13));
  return fromBits(sign | kInfinity);
}

float float16::toFloat(float16 value) {
  std::uint32_t sign = static_cast<std::uint32_t>(value.bits & 0x8000u) << 16;
  std::uint32_t x = (value.bits >> 10) & 0x1F;
  std::uint32_t f = value.bits & 0x3FF;
  if(x == 0) {
    if(f == 0)
      return bitsToFloat(sign);
    float magnitude = (static_cast<float>(f) * 0x1p-10f) * 0x1p-14f;
    return sign ? -magnitude : magnitude;
  }
  if(x == 31)
    return bitsToFloat(sign | (f == 0 ? 0x7F800000u : 0x7F800001u));
  // 112 is 127 - 15, the difference between the biases; 1.0 has x = 15 and gets the float exponent
  // 127.
  return bitsToFloat(sign | ((x + 112) << 23) | (f << 13));
}

float16 float16::operator+(float16 other) const {
  if(isNaN() || other.isNaN())
    return fromBits(kNaN);
  bool leftInf = isInfinity(bits), rightInf = isInfinity(other.bits);
  // Infinities of equal sign keep their value; opposite signs have no defined sum and give NaN.
  if(leftInf && rightInf)
    return (bits == other.bits) ? *this : fromBits(kNaN);
  if(leftInf)
    return *this;
  if(rightInf)
    return other;
  return fromBits(fromSteps(toSteps(bits) + toSteps(other.bits)));
}

bool float16::operator<(float16 other) const {
  if(isNaN() || other.isNaN())
    return false;
  return toFloat(*this) < toFloat(other);
}

}  // namespace valtren
