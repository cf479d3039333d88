#pragma once

// The four-lane exponential of functional/math.h, step for step, over any lane traits
// (lanes_256.h, lanes_512.h), so that the wide kernels give the four-lane kernels' bits.
// Internal linkage: each file built for an instruction set gets its own copy.

#include <cstdint>

namespace valtren {
namespace cpu {
namespace {

// Each step for all G vectors before the next, so that the processor has G chains of ready
// steps instead of one long chain to wait on. The empty asm after a step keeps GCC from putting
// the chains back together one after another; each lane still takes the same steps.
template <class L, int G> inline void expLanesGroup(typename L::F (&v)[G]) {
  using F = typename L::F;
  F t[G], r[G], z[G], p[G];
#define VALTREN_EXP_STEP(out, expr)                    \
  _Pragma("GCC unroll 8") for(int g = 0; g < G; ++g) { \
    out[g] = (expr);                                   \
    __asm__("" : "+v"(out[g]));                        \
  }
  VALTREN_EXP_STEP(v, L::Max(L::Min(v[g], L::Bits(0x42B0C0A5)), L::Bits(0xC2B0C0A5)))
  VALTREN_EXP_STEP(t, L::Floor(L::Add(L::Mul(v[g], L::Bits(0x3FB8AA3B)), L::Set1(0.5f))))
  VALTREN_EXP_STEP(r, L::Sub(v[g], L::Mul(t[g], L::Bits(0x3F318000))))
  VALTREN_EXP_STEP(r, L::Sub(r[g], L::Mul(t[g], L::Bits(0xB95E8083))))
  VALTREN_EXP_STEP(z, L::Mul(r[g], r[g]))
  VALTREN_EXP_STEP(p, L::Add(L::Mul(L::Bits(0x39506967), r[g]), L::Bits(0x3AB743CE)))
  VALTREN_EXP_STEP(p, L::Add(L::Mul(p[g], r[g]), L::Bits(0x3C088908)))
  VALTREN_EXP_STEP(p, L::Add(L::Mul(p[g], r[g]), L::Bits(0x3D2AA9C1)))
  VALTREN_EXP_STEP(p, L::Add(L::Mul(p[g], r[g]), L::Bits(0x3E2AAAAA)))
  VALTREN_EXP_STEP(p, L::Add(L::Mul(p[g], r[g]), L::Bits(0x3F000000)))
  VALTREN_EXP_STEP(p, L::Add(L::Add(L::Mul(p[g], z[g]), r[g]), L::Set1(1.0f)))
#undef VALTREN_EXP_STEP
#pragma GCC unroll 8
  for(int g = 0; g < G; ++g)
    v[g] = L::Mul(p[g], L::PowerOfTwo(L::TruncateToInt(t[g])));
}

template <class L> inline typename L::F expLanes(typename L::F input) {
  typename L::F v[1] = {input};
  expLanesGroup<L, 1>(v);
  return v[0];
}

}  // namespace
}  // namespace cpu
}  // namespace valtren
