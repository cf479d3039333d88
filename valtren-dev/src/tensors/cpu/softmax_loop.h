#pragma once

// The softmax and log-softmax rows written once over lane traits (lanes_256.h, lanes_512.h);
// softmax_<set>.cpp instantiate them. The last partial group of a row goes through masked
// loads and stores. Internal linkage: each file built for an instruction set gets its own copy.

#include "tensors/cpu/exp_lanes.h"
#include "tensors/cpu/softmax_kernels.h"

namespace valtren {
namespace cpu {
namespace {

template <class L> inline float maxOfLanes(typename L::F v) {
  alignas(64) float lanes[L::kFloats];
  L::Store(lanes, v);
  float m = lanes[0];
  for(int i = 1; i < L::kFloats; ++i)
    m = lanes[i] > m ? lanes[i] : m;
  return m;
}

// Lane by lane in order: the sum's bits depend on it.
template <class L> inline float sumOfLanes(typename L::F v) {
  alignas(64) float lanes[L::kFloats];
  L::Store(lanes, v);
  float s = 0.0f;
  for(int i = 0; i < L::kFloats; ++i)
    s += lanes[i];
  return s;
}

template <class L> inline float rowMax(const float* x, int full, int tail, typename L::Mask tailMask) {
  using F = typename L::F;
  constexpr int chains = L::kMaxChains, step = chains * L::kFloats;
  // The maximum of ordinary numbers is the same whatever the grouping of the chains.
  F m[chains];
  for(int c = 0; c < chains; ++c)
    m[c] = L::Set1(x[0]);
  int i = 0;
  if(chains > 1) {
    for(; i + step <= full; i += step)
      for(int c = 0; c < chains; ++c)
        m[c] = L::Max(m[c], L::Load(x + i + c * L::kFloats));
    for(int width = 1; width < chains; width *= 2)
      for(int c = 0; c + width < chains; c += 2 * width)
        m[c] = L::Max(m[c], m[c + width]);
  }
  for(; i < full; i += L::kFloats)
    m[0] = L::Max(m[0], L::Load(x + i));
  if(tail > 0)
    m[0] = L::Max(m[0], L::LoadMaskedOr(m[0], tailMask, x + full));
  return maxOfLanes<L>(m[0]);
}

// Exponentials taken side by side.
constexpr int kExpGroup = 4;

// The sum of exp(x - m) over a row; with `keepExp`, y = exp(x - m) as well. Four exponentials
// at a time, step by step across the four (expLanesGroup): each is one long chain of dependent
// steps, which a loop over one at a time leaves the processor waiting on. The sum still takes
// them in order, lane by lane.
template <class L, bool keepExp>
inline float expSum(const float* x,
                    float* y,
                    typename L::F m,
                    int full,
                    int tail,
                    typename L::Mask tailMask,
                    const float* ahead = nullptr) {
  using F = typename L::F;
  F s = L::Zero();
  int i = 0;
  for(; i + kExpGroup * L::kFloats <= full; i += kExpGroup * L::kFloats) {
    if(ahead)
      for(int k = 0; k < kExpGroup * L::kFloats; k += 16)
        __builtin_prefetch(ahead + i + k, 0, 3);
    F e[kExpGroup];
#pragma GCC unroll 4
    for(int k = 0; k < kExpGroup; ++k)
      e[k] = L::Sub(L::Load(x + i + k * L::kFloats), m);
    expLanesGroup<L, kExpGroup>(e);
#pragma GCC unroll 4
    for(int k = 0; k < kExpGroup; ++k) {
      if(keepExp)
        L::Store(y + i + k * L::kFloats, e[k]);
      s = L::Add(s, e[k]);
    }
  }
  for(; i < full; i += L::kFloats) {
    const F e = expLanes<L>(L::Sub(L::Load(x + i), m));
    if(keepExp)
      L::Store(y + i, e);
    s = L::Add(s, e);
  }
  if(tail > 0) {
    const F e = L::ZeroOutside(tailMask, expLanes<L>(L::Sub(L::LoadMasked(tailMask, x + full), m)));
    if(keepExp)
      L::StoreMasked(y + full, tailMask, e);
    s = L::Add(s, e);
  }
  return sumOfLanes<L>(s);
}

// y = exp(x - m[r]) for R rows of fewer than four vectors, cols apart, and each row's sum as
// expSum takes it: the same exponentials and the same order of additions. The rows take the
// place of expSum's four vectors of one row, which rows this short do not have.
template <class L, int R>
inline void expSumsOfShortRows(const float* x,
                               float* y,
                               int cols,
                               const typename L::F (&m)[R],
                               int full,
                               int tail,
                               typename L::Mask tailMask,
                               float (&sums)[R]) {
  using F = typename L::F;
  F s[R], e[R];
#pragma GCC unroll 4
  for(int r = 0; r < R; ++r)
    s[r] = L::Zero();
  for(int i = 0; i < full; i += L::kFloats) {
#pragma GCC unroll 4
    for(int r = 0; r < R; ++r)
      e[r] = L::Sub(L::Load(x + r * cols + i), m[r]);
    expLanesGroup<L, R>(e);
#pragma GCC unroll 4
    for(int r = 0; r < R; ++r) {
      L::Store(y + r * cols + i, e[r]);
      s[r] = L::Add(s[r], e[r]);
    }
  }
  if(tail > 0) {
#pragma GCC unroll 4
    for(int r = 0; r < R; ++r)
      e[r] = L::Sub(L::LoadMasked(tailMask, x + r * cols + full), m[r]);
    expLanesGroup<L, R>(e);
#pragma GCC unroll 4
    for(int r = 0; r < R; ++r) {
      e[r] = L::ZeroOutside(tailMask, e[r]);
      L::StoreMasked(y + r * cols + full, tailMask, e[r]);
      s[r] = L::Add(s[r], e[r]);
    }
  }
#pragma GCC unroll 4
  for(int r = 0; r < R; ++r)
    sums[r] = sumOfLanes<L>(s[r]);
}

// y /= s over a row of `full` floats and a tail.
template <class L> inline void divideRow(float* y, typename L::F s, int full, int tail, typename L::Mask tailMask) {
  for(int i = 0; i < full; i += L::kFloats)
    L::Store(y + i, L::Div(L::Load(y + i), s));
  if(tail > 0)
    L::StoreMasked(y + full, tailMask, L::Div(L::LoadMasked(tailMask, y + full), s));
}

template <class L> inline void softmaxRows(const float* in, float* out, int rows, int cols) {
  using F = typename L::F;
  const int full = cols / L::kFloats * L::kFloats, tail = cols - full;
  const typename L::Mask tailMask = L::FirstLanes(tail);
  int r = 0;
  // Rows too short for expSum's groups of four vectors (an attention's, over a few dozen words)
  // take their exponentials four rows at a time.
  constexpr int kRows = kExpGroup;
  if(full < kExpGroup * L::kFloats) {
    for(; r + kRows <= rows; r += kRows, in += kRows * cols, out += kRows * cols) {
      F m[kRows];
      float sums[kRows];
      for(int k = 0; k < kRows; ++k)
        m[k] = L::Set1(rowMax<L>(in + k * cols, full, tail, tailMask));
      expSumsOfShortRows<L, kRows>(in, out, cols, m, full, tail, tailMask, sums);
      for(int k = 0; k < kRows; ++k)
        divideRow<L>(out + k * cols, L::Set1(sums[k]), full, tail, tailMask);
    }
  }
  for(; r < rows; ++r, in += cols, out += cols) {
    const F m = L::Set1(rowMax<L>(in, full, tail, tailMask));
    divideRow<L>(out, L::Set1(expSum<L, true>(in, out, m, full, tail, tailMask)), full, tail, tailMask);
  }
}

// One row of log-softmax; with `plus`, `add` goes onto every output in the same pass, the bits a
// plus after the row would give. With `bound`, bounds[r] is set to the largest output of the r-th
// run of kScoreBoundRun columns (NaN left out, -inf for a run of nothing else).
template <class L, bool plus, bool bound>
inline void logSoftmaxRow(const float* in,
                          float* out,
                          int full,
                          int tail,
                          typename L::Mask tailMask,
                          float add,
                          float* bounds) {
  using F = typename L::F;
  static_assert(kScoreBoundRun % L::kFloats == 0, "a run of scores is whole vectors");
  // The shifted values are made again from the input for the output rather than stored
  // between the passes: the same bits, one write of the row fewer.
  const F m = L::Set1(rowMax<L>(in, full, tail, tailMask));
  const F l = L::Set1(logOfRowSum(expSum<L, false>(in, nullptr, m, full, tail, tailMask)));
  const F a = L::Set1(add);
  const F none = L::Set1(-__builtin_inff());
  F run = none;  // max(y, run) keeps run where y is NaN
  for(int i = 0; i < full; i += L::kFloats) {
    F y = L::Sub(L::Sub(L::Load(in + i), m), l);
    if(plus)
      y = L::Add(y, a);
    L::Store(out + i, y);
    if(bound) {
      run = L::Max(y, run);
      if((i + L::kFloats) % kScoreBoundRun == 0) {
        *bounds++ = maxOfLanes<L>(run);
        run = none;
      }
    }
  }
  if(tail > 0) {
    F y = L::Sub(L::Sub(L::LoadMasked(tailMask, in + full), m), l);
    if(plus)
      y = L::Add(y, a);
    L::StoreMasked(out + full, tailMask, y);
    if(bound)
      run = L::Max(L::LoadMaskedOr(none, tailMask, out + full), run);
  }
  if(bound && (full % kScoreBoundRun != 0 || tail > 0))
    *bounds = maxOfLanes<L>(run);
}

// What logSoftmaxRow<L, true, true> makes of a row without writing the row: its bounds, and
// the shift and log of the sum that every output is made of, ((x - shift) - logSum) + add, for
// whoever reads an output to make it then (StepScoreRuns). The steps of that formula never lower
// a larger input below a smaller one, so a run's largest output is that of its largest input.
template <class L>
inline void logSoftmaxRowBounds(
    const float* in, int cols, float add, float* bounds, float& shift, float& logSum, const float* ahead) {
  using F = typename L::F;
  static_assert(kScoreBoundRun % L::kFloats == 0, "a run of scores is whole vectors");
  const int full = cols / L::kFloats * L::kFloats, tail = cols - full;
  const typename L::Mask tailMask = L::FirstLanes(tail);
  const F none = L::Set1(-__builtin_inff());
  const int runs = static_cast<int>(scoreBoundRuns(static_cast<std::size_t>(cols)));
  // The runs' largest inputs (NaN left out), and from them the row's: without a NaN that is the
  // row maximum logSoftmaxRow takes; with one, every output is NaN whatever the shift.
  float m = -__builtin_inff();
  for(int k = 0; k < runs; ++k) {
    const int begin = k * kScoreBoundRun, end = begin + kScoreBoundRun < full ? begin + kScoreBoundRun : full;
    F run = none;
    for(int i = begin; i < end; i += L::kFloats)
      run = L::Max(L::Load(in + i), run);
    if(k == runs - 1 && tail > 0)
      run = L::Max(L::LoadMaskedOr(none, tailMask, in + full), run);
    bounds[k] = maxOfLanes<L>(run);
    m = bounds[k] > m ? bounds[k] : m;
  }
  const float l = logOfRowSum(expSum<L, false>(in, nullptr, L::Set1(m), full, tail, tailMask, ahead));
  for(int k = 0; k < runs; ++k) {
    const float y = ((bounds[k] - m) - l) + add;
    bounds[k] = y == y ? y : -__builtin_inff();
  }
  shift = m;
  logSum = l;
}

template <class L> inline void logSoftmaxRows(const float* in, float* out, int rows, int cols) {
  const int full = cols / L::kFloats * L::kFloats, tail = cols - full;
  const typename L::Mask tailMask = L::FirstLanes(tail);
  for(int r = 0; r < rows; ++r, in += cols, out += cols)
    logSoftmaxRow<L, false, false>(in, out, full, tail, tailMask, 0.f, nullptr);
}

template <class L> inline void logSoftmaxRowPlus(const float* in, float* out, int cols, float add, float* bounds) {
  const int full = cols / L::kFloats * L::kFloats, tail = cols - full;
  if(bounds)
    logSoftmaxRow<L, true, true>(in, out, full, tail, L::FirstLanes(tail), add, bounds);
  else
    logSoftmaxRow<L, true, false>(in, out, full, tail, L::FirstLanes(tail), add, nullptr);
}

}  // namespace
}  // namespace cpu
}  // namespace valtren
