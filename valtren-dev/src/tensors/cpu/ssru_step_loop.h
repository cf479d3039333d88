#pragma once

// The SSRU step over raw rows written once over lane traits (lanes_256.h, lanes_512.h);
// ssru_step_<set>.cpp instantiate it. A row's last partial group goes through masked loads and
// stores. Internal linkage: each file built for an instruction set gets its own copy.

#include "tensors/cpu/exp_lanes.h"
#include "tensors/cpu/ssru_step_kernels.h"

#include <cstddef>

namespace valtren {
namespace cpu {
namespace {

// One group of lanes from offset i, or only the lanes of `lanes`; m is the row's mask (null: none).
template <class L, bool tail>
inline void ssruGroup(const SSRURows& a, std::size_t i, const typename L::F* m, typename L::Mask lanes) {
  using F = typename L::F;
  const F one = L::Set1(1.0f);
  const F f = tail ? L::LoadMasked(lanes, a.f + i) : L::Load(a.f + i);
  const F c = tail ? L::LoadMasked(lanes, a.c + i) : L::Load(a.c + i);
  const F x = tail ? L::LoadMasked(lanes, a.x + i) : L::Load(a.x + i);
  const F e = expLanes<L>(f);
  const F s = L::Div(e, L::Add(one, e));
  F v = L::Add(L::Mul(s, c), L::Mul(L::Sub(one, s), x));
  F h = L::Max(L::Zero(), v);
  if(m) {
    v = L::Mul(v, *m);
    h = L::Mul(h, *m);
  }
  if(tail) {
    L::StoreMasked(a.cell + i, lanes, v);
    L::StoreMasked(a.output + i, lanes, h);
  } else {
    L::Store(a.cell + i, v);
    L::Store(a.output + i, h);
  }
}

// n consecutive values from offset i.
template <class L> inline void ssruSpan(const SSRURows& a, std::size_t i, std::size_t n, const typename L::F* m) {
  const std::size_t width = L::kFloats, full = n - n % width;
  for(std::size_t k = 0; k < full; k += width)
    ssruGroup<L, false>(a, i + k, m, typename L::Mask{});
  if(full < n)
    ssruGroup<L, true>(a, i + full, m, L::FirstLanes(static_cast<int>(n - full)));
}

template <class L> inline void ssruStepRows(const SSRURows& a) {
  const std::size_t cols = static_cast<std::size_t>(a.cols);
  if(!a.mask) {
    // Without a mask the rows are one run of values.
    ssruSpan<L>(a, 0, std::size_t(a.rows) * cols, nullptr);
    return;
  }
  for(int r = 0; r < a.rows; ++r) {
    const typename L::F m = L::Set1(a.mask[r]);
    ssruSpan<L>(a, std::size_t(r) * cols, cols, &m);
  }
}

}  // namespace
}  // namespace cpu
}  // namespace valtren
