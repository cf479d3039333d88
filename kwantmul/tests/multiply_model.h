#pragma once
// Plain scalar reference for the multiply and bias kernels: the integer totals each level
// produces, saturation included, and the output step; plus the multiply kernels of every level.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kwantmul/callbacks.h"
#include "kwantmul/cpu_type.h"
#include "kwantmul/multiply.h"
#include "kwantmul/bias.h"
#include "kwantmul/multiply_variants.h"
#include "kwantmul/tests/quantize_model.h"

namespace kwantmul {
namespace test {

// How a level's 8-bit kernels accumulate.
enum class Accumulation {
  // Signed: each 16-bit lane adds one byte pair per register step, saturating at every
  // addition. Shifted: each byte pair saturates to 16 bits, the rest is exact.
  Saturating16,
  // Each 32-bit lane adds four byte products per step, saturating to 32 bits.
  Dot32,
};

struct MultiplyLevel {
  const char* name;
  CPUType level;
  uint32_t bytes;  // register width; W = bytes / element size
  Accumulation accumulation;
  decltype(Multiply16Unquantize)::Fn multiply16;
  decltype(Multiply16UnquantizeAddBias)::Fn multiply16Bias;
  decltype(Multiply8Unquantize)::Fn multiply8;  // nullptr: the level has no 8-bit kernels
  decltype(Multiply8UnquantizeAddBias)::Fn multiply8Bias;
  decltype(MultiplyShift8)::Fn multiplyShift8;
  decltype(PrepareBias8AddBias)::Fn prepareBias;
  decltype(PrepareBias8Scale)::Fn prepareBiasScale;
};

inline const MultiplyLevel kMultiplyLevels[] = {
    {"sse2", CPUType::SSE2, 16, Accumulation::Saturating16, sse2::Multiply16, sse2::Multiply16, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {"ssse3", CPUType::SSSE3, 16, Accumulation::Saturating16, sse2::Multiply16, sse2::Multiply16, ssse3::Multiply8,
     ssse3::Multiply8, ssse3::MultiplyShift8, ssse3::PrepareBias8, ssse3::PrepareBias8},
    {"avx2", CPUType::AVX2, 32, Accumulation::Saturating16, avx2::Multiply16, avx2::Multiply16, avx2::Multiply8,
     avx2::Multiply8, avx2::MultiplyShift8, avx2::PrepareBias8, avx2::PrepareBias8},
    {"avx512bw", CPUType::AVX512BW, 64, Accumulation::Saturating16, avx512bw::Multiply16, avx512bw::Multiply16,
     avx512bw::Multiply8, avx512bw::Multiply8, avx512bw::MultiplyShift8, avx512bw::PrepareBias8,
     avx512bw::PrepareBias8},
    {"avx512vnni", CPUType::AVX512VNNI, 64, Accumulation::Dot32, avx512vnni::Multiply16, avx512vnni::Multiply16,
     avx512vnni::Multiply8, avx512vnni::Multiply8, avx512vnni::MultiplyShift8, avx512vnni::PrepareBias8,
     avx512vnni::PrepareBias8},
};

// A matrix view that starts one element past its allocation, so no kernel can rely on
// alignment, and ends exactly where the allocation ends, so the sanitizer sees overreads.
template <class T>
struct Misaligned {
  explicit Misaligned(size_t n, T fill = T()) : storage(n + 1, fill) {}
  T* data() { return storage.data() + 1; }
  const T* data() const { return storage.data() + 1; }
  T& operator[](size_t i) { return storage[1 + i]; }
  T operator[](size_t i) const { return storage[1 + i]; }
  size_t size() const { return storage.size() - 1; }
  std::vector<T> storage;
};

// B (K x N, row-major) in the prepared layout for W elements per register.
template <class T>
Misaligned<T> Prepared(const std::vector<T>& b, size_t K, size_t N, size_t W) {
  Misaligned<T> out(K * N);
  for (size_t r = 0; r < K; ++r)
    for (size_t c = 0; c < N; ++c) out[PreparedIndex(r, c, K, W)] = b[r * N + c];
  return out;
}

inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline int64_t Clamp(int64_t v, int64_t low, int64_t high) { return std::min(std::max(v, low), high); }

// 16-bit: the exact dot product of row a with column c of B, modulo 2^32.
inline int32_t Total16(const int16_t* a, const std::vector<int16_t>& b, size_t K, size_t N, size_t c) {
  int64_t sum = 0;
  for (size_t k = 0; k < K; ++k) sum += int64_t{a[k]} * b[k * N + c];
  return Wrap(sum);
}

// Signed 8-bit with 16-bit running sums: lane p of a register of W bytes holds the pair
// (k, k + 1), k = step * W + 2p, and clips at every step.
inline int32_t TotalSigned8Saturating(const int8_t* a, const std::vector<int8_t>& b, size_t K, size_t N, size_t c,
                                      size_t W) {
  int64_t total = 0;
  for (size_t lane = 0; lane < W / 2; ++lane) {
    int64_t running = 0;
    for (size_t step = 0; step < K / W; ++step) {
      const size_t k = step * W + 2 * lane;
      const int64_t pair = int64_t{a[k]} * b[k * N + c] + int64_t{a[k + 1]} * b[(k + 1) * N + c];
      running = Clamp(running + Clamp(pair, -32768, 32767), -32768, 32767);
    }
    total += running;
  }
  return Wrap(total);
}

// Shifted 8-bit below AVX512VNNI: every byte pair (k, k + 1), k even, saturates to 16 bits.
inline int32_t TotalShifted8Saturating(const uint8_t* a, const std::vector<int8_t>& b, size_t K, size_t N,
                                       size_t c) {
  int64_t total = 0;
  for (size_t k = 0; k < K; k += 2) {
    total += Clamp(int64_t{a[k]} * b[k * N + c] + int64_t{a[k + 1]} * b[(k + 1) * N + c], -32768, 32767);
  }
  return Wrap(total);
}

// AVX512VNNI, signed or shifted: lane q of a 64-byte register adds the products k .. k + 3,
// k = step * 64 + 4q, with signed 32-bit saturation; the lanes are added modulo 2^32.
template <class TA>
int32_t TotalDot32(const TA* a, const std::vector<int8_t>& b, size_t K, size_t N, size_t c) {
  int64_t total = 0;
  for (size_t lane = 0; lane < 16; ++lane) {
    int64_t running = 0;
    for (size_t step = 0; step < K / 64; ++step) {
      const size_t k = step * 64 + 4 * lane;
      int64_t group = 0;
      for (size_t i = 0; i < 4; ++i) group += int64_t{a[k + i]} * b[(k + i) * N + c];
      running = Clamp(running + group, INT32_MIN, INT32_MAX);
    }
    total += running;
  }
  return Wrap(total);
}

inline int32_t TotalSigned8(const MultiplyLevel& level, const int8_t* a, const std::vector<int8_t>& b, size_t K,
                            size_t N, size_t c) {
  return level.accumulation == Accumulation::Dot32 ? TotalDot32(a, b, K, N, c)
                                                   : TotalSigned8Saturating(a, b, K, N, c, level.bytes);
}

inline int32_t TotalShifted8(const MultiplyLevel& level, const uint8_t* a, const std::vector<int8_t>& b, size_t K,
                             size_t N, size_t c) {
  return level.accumulation == Accumulation::Dot32 ? TotalDot32(a, b, K, N, c)
                                                   : TotalShifted8Saturating(a, b, K, N, c);
}

// The output step: convert, scale, then add the bias, each rounded on its own.
inline float Unquantize(int32_t total, float multiplier) { return static_cast<float>(total) * multiplier; }
inline float Unquantize(int32_t total, float multiplier, float bias) {
  const float scaled = static_cast<float>(total) * multiplier;
  return scaled + bias;
}

// Index of the first element whose bits differ, or -1.
inline long FirstDifference(const float* got, const std::vector<float>& want) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::memcmp(got + i, &want[i], sizeof(float)) != 0) return static_cast<long>(i);
  }
  return -1;
}

template <class T>
std::vector<T> RandomInts(size_t n, int low, int high, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(low, high);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(dist(gen));
  return v;
}

}  // namespace test
}  // namespace kwantmul
