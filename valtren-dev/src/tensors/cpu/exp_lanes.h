#pragma once

// The four-lane exponential of functional/math.h, step for step, over any lane traits
// (lanes_256.h, lanes_512.h), so that the wide kernels give the four-lane kernels' bits.
// Internal linkage: each file built for an instruction set gets its own copy.

#include <cstdint>

namespace valtren {
namespace cpu {
namespace {

template <class L> inline typename L::F expLanes(typename L::F input) {
  using F = typename L::F;
  const F one = L::Set1(1.0f);
  F x = L::Min(input, L::Bits(0x42B0C0A5));
  x = L::Max(x, L::Bits(0xC2B0C0A5));

  const F f = L::Add(L::Mul(x, L::Bits(0x3FB8AA3B)), L::Set1(0.5f));
  const F t = L::Floor(f);

  F r = L::Sub(x, L::Mul(t, L::Bits(0x3F318000)));
  r = L::Sub(r, L::Mul(t, L::Bits(0xB95E8083)));

  const F z = L::Mul(r, r);
  F p = L::Bits(0x39506967);
  p = L::Add(L::Mul(p, r), L::Bits(0x3AB743CE));
  p = L::Add(L::Mul(p, r), L::Bits(0x3C088908));
  p = L::Add(L::Mul(p, r), L::Bits(0x3D2AA9C1));
  p = L::Add(L::Mul(p, r), L::Bits(0x3E2AAAAA));
  p = L::Add(L::Mul(p, r), L::Bits(0x3F000000));
  const F y = L::Add(L::Add(L::Mul(p, z), r), one);

  return L::Mul(y, L::PowerOfTwo(L::TruncateToInt(t)));
}

}  // namespace
}  // namespace cpu
}  // namespace valtren
