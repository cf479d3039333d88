#pragma once

// Four float32 lanes in one 128-bit register, lane 0 at the lowest address. Loads and stores are
// unaligned so that a view may start anywhere inside a tensor (same bits as aligned accesses).

#include <emmintrin.h>


namespace valtren {

struct float32x4 {
  __m128 f;

  float32x4() = default;
  float32x4(const __m128& v) : f(v) {}
  // Broadcast: how a captured float meets four-lane operands.
  float32x4(float v) : f(_mm_set1_ps(v)) {}

  operator const __m128&() const { return f; }

  static float32x4 load(const float* p) { return _mm_loadu_ps(p); }
  void store(float* p) const { _mm_storeu_ps(p, f); }

  float operator[](int i) const {
    float lanes[4];
    _mm_storeu_ps(lanes, f);
    return lanes[i];
  }
};

inline float32x4 operator+(const float32x4& a, const float32x4& b) { return _mm_add_ps(a, b); }
inline float32x4 operator-(const float32x4& a, const float32x4& b) { return _mm_sub_ps(a, b); }
inline float32x4 operator*(const float32x4& a, const float32x4& b) { return _mm_mul_ps(a, b); }
inline float32x4 operator/(const float32x4& a, const float32x4& b) { return _mm_div_ps(a, b); }

// The processor's rule: where a lane is NaN or the lanes compare equal, the lane of b.
inline float32x4 maxLanes(const float32x4& a, const float32x4& b) { return _mm_max_ps(a, b); }
inline float32x4 minLanes(const float32x4& a, const float32x4& b) { return _mm_min_ps(a, b); }

}  // namespace valtren
