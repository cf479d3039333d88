#pragma once

// Operations without a four-lane instruction run their one-lane formula on lanes 0 to 3 in turn,
// so both paths give the same bits for them.

#include "functional/float32x4.h"
#include "functional/math.h"

#include <cstdint>
#include <cstring>

namespace valtren {
namespace functional {

inline float laneAbs(const float& x) {
  std::uint32_t u;
  std::memcpy(&u, &x, 4);
  u &= 0x7FFFFFFFu;
  float r;
  std::memcpy(&r, &u, 4);
  return r;
}

// sign(x) * c where |x| >= c; otherwise, also for NaN, x.
inline float laneClip(const float& x, const float& c) {
  if(laneAbs(x) >= c)
    return static_cast<float>((x > 0.0f) - (x < 0.0f)) * c;
  return x;
}

inline float lanePReLU(const float& x, const float& a) { return x > 0.0f ? x : x * a; }
inline float laneLogAddExp(const float& a, const float& b) { return logAddExp(a, b); }
inline float laneEq(const float& a, const float& b) { return a == b ? 1.0f : 0.0f; }
inline float laneNeq(const float& a, const float& b) { return a == b ? 0.0f : 1.0f; }
inline float laneGt(const float& a, const float& b) { return a > b ? 1.0f : 0.0f; }
inline float laneLt(const float& a, const float& b) { return b > a ? 1.0f : 0.0f; }

// Lane i of the result is f(lane i of each operand), i = 0, 1, 2, 3 in that order. f is any
// callable: a plain lane function, a lambda or a std::function.
template <class F> float32x4 applyPerLane(const F& f, const float32x4& x) {
  alignas(16) float a[4], r[4];
  _mm_store_ps(a, x);
  for(int i = 0; i < 4; ++i)
    r[i] = f(a[i]);
  return _mm_load_ps(r);
}

template <class F> float32x4 applyPerLane(const F& f, const float32x4& x, const float32x4& y) {
  alignas(16) float a[4], b[4], r[4];
  _mm_store_ps(a, x);
  _mm_store_ps(b, y);
  for(int i = 0; i < 4; ++i)
    r[i] = f(a[i], b[i]);
  return _mm_load_ps(r);
}

}  // namespace functional
}  // namespace valtren
