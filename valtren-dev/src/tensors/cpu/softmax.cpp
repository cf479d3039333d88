/*
 * Computes softmax and log-softmax over the last axis, their gradients, and a beam step's
 * log-softmax plus path score laid out per sentence. The two plain entry points share one
 * dispatcher, which takes a wide kernel chosen once per process or falls back to the four-lane or
 * one-lane row loops. The path-score entry points check shapes and then give a common walk a
 * function from position to logits row; the walk writes each output row, or only its bounds while
 * the numbers behind the row go to a StepScoreRuns. Gradients are added to what grad already
 * holds.
 */
#include "tensors/cpu/softmax.h"

#include "common/types.h"
#include "functional/float32x4.h"
#include "functional/math.h"
#include "functional/tensor.h"
#include "tensors/cpu/rows_of.h"
#include "tensors/cpu/softmax_kernels.h"

#include "kwantmul/cpu_type.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace valtren {
namespace cpu {

namespace {

// Rows are walked in step in every tensor: a shape that differs would be read or written past.
void requireShape(const char* role, const Tensor& t, const Tensor& reference) {
  if(t->shape() != reference->shape())
    abortAt("valtren::cpu::Softmax", __FILE__, __LINE__, "Softmax {} has shape {} but the result has {}", role,
            t->shape(), reference->shape());
}

void requireFloats(const Tensor& t) { matchOrAbort<float>(t->type()); }

// Reads x[0] before looping, so cols must be at least 1; callers return on an empty last axis
// before they get here.
inline float rowMax(const float* x, int cols) {
  float m = x[0];
  for(int i = 1; i < cols; ++i)
    if(x[i] > m)
      m = x[i];
  return m;
}

// The lane-wise maximum over a row of groups, then its lanes folded 0, 1, 2, 3.
inline float rowMaxX4(const float* x, int groups) {
  // The first group is loaded outside the loop, so groups must be at least 1.
  float32x4 m = float32x4::load(x);
  for(int g = 1; g < groups; ++g)
    m = maxLanes(m, float32x4::load(x + 4 * g));
  float t = m[1] > m[0] ? m[1] : m[0];
  t = m[2] > t ? m[2] : t;
  return m[3] > t ? m[3] : t;
}

// Adds the lanes strictly left to right. Float addition is not associative, so another order could
// change the last bits of every value derived from the sum.
inline float foldLanes(const float32x4& s) { return (((0.0f + s[0]) + s[1]) + s[2]) + s[3]; }

// Runs rowFn(x, y, cols) over every row of the last axis; an empty last axis leaves out alone.
template <typename RowFn> inline void forEachRow(const Tensor& out, const Tensor& in, RowFn rowFn) {
  requireFloats(out);
  requireFloats(in);
  requireShape("input", in, out);
  // Both shapes are equal by now, so one row count and one step serve both pointers.
  const int cols = lastDim(out->shape());
  const int rows = leadingRows(out->shape());
  if(cols == 0)
    return;
  float* y = out->data<float>();
  const float* x = in->data<float>();
  for(int r = 0; r < rows; ++r, x += cols, y += cols)
    rowFn(x, y, cols);
}

// As forEachRow, for rows of four-lane groups: rowFn(x, y, groups).
template <typename RowFn> inline void forEachRowX4(const Tensor& out, const Tensor& in, RowFn rowFn) {
  requireFloats(out);
  requireFloats(in);
  const int cols = lastDim(out->shape());
  functional::detail::checkFourLanes(cols);
  functional::detail::checkFourLanes(lastDim(in->shape()));
  requireShape("input", in, out);
  const int rows = leadingRows(out->shape());
  // Exact only for multiples of 4: 12 columns give 3 groups, while 10 would give 2 and leave two
  // columns out.
  const int groups = cols / 4;
  if(groups == 0)
    return;
  float* y = out->data<float>();
  const float* x = in->data<float>();
  for(int r = 0; r < rows; ++r, x += cols, y += cols)
    rowFn(x, y, groups);
}

// Runs rowFn(g, a, v, cols) over the rows of grad and the matching rows of adj and val.
template <typename RowFn> inline void forEachGradRow(const Tensor& grad, const Tensor& adj, const Tensor& val, RowFn rowFn) {
  requireFloats(grad);
  requireFloats(adj);
  requireFloats(val);
  requireShape("adjoint", adj, grad);
  requireShape("value", val, grad);
  const int cols = lastDim(grad->shape());
  const int rows = leadingRows(grad->shape());
  float* g = grad->data<float>();
  const float* a = adj->data<float>();
  const float* v = val->data<float>();
  // A zero width needs no early return here: the row functions passed in only loop up to cols.
  for(int r = 0; r < rows; ++r, g += cols, a += cols, v += cols)
    rowFn(g, a, v, cols);
}

}  // namespace

void SoftmaxScalar(Tensor out, Tensor in) {
  forEachRow(out, in, [](const float* x, float* y, int cols) {
    // Subtracting the maximum keeps the exponentials finite: for {1000, 1000}, exp(1000) overflows
    // a float, but exp(0) is 1 for both, the sum is 2 and each result 0.5. In a finite row the
    // largest element adds exactly 1, so the divisor is never zero.
    const float m = rowMax(x, cols);
    float s = 0.0f;
    for(int i = 0; i < cols; ++i) {
      // x[i] is read before y[i] is written and not again afterwards, so the row may be computed
      // in place.
      float e = std::exp(x[i] - m);
      y[i] = e;
      s += e;
    }
    for(int i = 0; i < cols; ++i)
      y[i] = y[i] / s;
  });
}

void SoftmaxX4(Tensor out, Tensor in) {
  forEachRowX4(out, in, [](const float* x, float* y, int groups) {
    const float32x4 m(rowMaxX4(x, groups));
    // Four partial sums run side by side and are folded once after the loop, so rounding can
    // differ from the one-lane version.
    float32x4 s(0.0f);
    for(int g = 0; g < groups; ++g) {
      float32x4 e = functional::expFloat32x4(float32x4::load(x + 4 * g) - m);
      e.store(y + 4 * g);
      s = s + e;
    }
    const float32x4 sum(foldLanes(s));
    for(int g = 0; g < groups; ++g)
      (float32x4::load(y + 4 * g) / sum).store(y + 4 * g);
  });
}

namespace {

// Uses log(exp(d) / s) = d - log(s), so y keeps the difference d and never passes through its
// exponential. An element 200 below the maximum has an exponential of 0 in float, yet still gets a
// finite score near -200 instead of -inf. For {0, 0} the sum is 2 and both results are about
// -0.693.
void logSoftmaxRowScalar(const float* x, float* y, int cols) {
  const float m = rowMax(x, cols);
  float s = 0.0f;
  for(int i = 0; i < cols; ++i) {
    float d = x[i] - m;
    y[i] = d;
    s += std::exp(d);
  }
  const float l = std::log(s);
  for(int i = 0; i < cols; ++i)
    y[i] = y[i] - l;
}

void logSoftmaxRowX4(const float* x, float* y, int groups) {
  const float32x4 m(rowMaxX4(x, groups));
  float32x4 s(0.0f);
  for(int g = 0; g < groups; ++g) {
    float32x4 d = float32x4::load(x + 4 * g) - m;
    d.store(y + 4 * g);
    s = s + functional::expFloat32x4(d);
  }
  // The sum is spread over all lanes before the logarithm, so l can be subtracted from whole
  // groups.
  const float32x4 l = functional::logFloat32x4(float32x4(foldLanes(s)));
  for(int g = 0; g < groups; ++g)
    (float32x4::load(y + 4 * g) - l).store(y + 4 * g);
}

}  // namespace

void LogSoftmaxScalar(Tensor out, Tensor in) { forEachRow(out, in, logSoftmaxRowScalar); }

void LogSoftmaxX4(Tensor out, Tensor in) { forEachRowX4(out, in, logSoftmaxRowX4); }

// Takes the same four-lane logarithm as logSoftmaxRowX4 rather than std::log, so equal sums give
// equal results in both. All lanes hold the same input, hence any one would do.
float logOfRowSum(float sum) { return functional::logFloat32x4(float32x4(sum))[0]; }

namespace {

// No stride is passed: rows follow one another cols floats apart in both buffers.
typedef void (*RowKernel)(const float* in, float* out, int rows, int cols);

// The one place that picks the wide kernels, at the level the integer products run at (the
// processor's, lowered by KWANTMUL_CPUID).
struct WideKernels {
  // Null means the processor's level has no wide kernel, and callers then use the narrow loops.
  // The four pointers are set together or not at all.
  RowKernel softmax = nullptr, logSoftmax = nullptr;
  void (*logSoftmaxPlus)(const float* in, float* out, int cols, float add, float* bounds) = nullptr;
  void (*logSoftmaxBounds)(
      const float* in, int cols, float add, float* bounds, float* shiftAndLogSum, const float* ahead) = nullptr;
};

WideKernels pickWideKernels() {
  kwantmul::CPUType level = kwantmul::DetectCPU();
  // Tested from the highest level down, since a processor at the AVX-512 level also passes the
  // AVX2 comparison.
  if(level >= kwantmul::CPUType::AVX512BW)
    return {avx512::SoftmaxRows, avx512::LogSoftmaxRows, avx512::LogSoftmaxRowPlus, avx512::LogSoftmaxRowBounds};
  if(level >= kwantmul::CPUType::AVX2)
    return {avx2::SoftmaxRows, avx2::LogSoftmaxRows, avx2::LogSoftmaxRowPlus, avx2::LogSoftmaxRowBounds};
  return {};
}

const WideKernels& wideKernels() {
  // Initialised once, at first use, even with several threads calling; a level changed afterwards
  // has no effect.
  static const WideKernels kernels = pickWideKernels();
  return kernels;
}

// The wide kernel over every row when the processor has one; else the four-lane kernel for
// widths that are multiples of 4 and the one-lane kernel for the others.
void runRows(RowKernel wide, void (*x4)(Tensor, Tensor), void (*scalar)(Tensor, Tensor), Tensor out, Tensor in) {
  matchOrAbort<float>(out->type());
  matchOrAbort<float>(in->type());
  if(!wide) {
    // A width of 0 also counts as a multiple of 4; the four-lane path returns on it without
    // touching data.
    if(lastDim(out->shape()) % 4 == 0)
      x4(out, in);
    else
      scalar(out, in);
    return;
  }
  // The narrow paths check the shapes themselves; the wide kernel sees only raw pointers, so the
  // check has to come before it.
  requireShape("input", in, out);
  const int cols = lastDim(out->shape());
  if(cols == 0)
    return;
  wide(in->data<float>(), out->data<float>(), leadingRows(out->shape()), cols);
}

}  // namespace

void Softmax(Tensor out, Tensor in) { runRows(wideKernels().softmax, SoftmaxX4, SoftmaxScalar, out, in); }

void LogSoftmax(Tensor out, Tensor in) { runRows(wideKernels().logSoftmax, LogSoftmaxX4, LogSoftmaxScalar, out, in); }

namespace {

// One row of step scores: the log-softmax of x plus a, with its bounds; without x, a row no
// selection may take: -inf throughout, bounds included.
void pathScoreRow(const float* x, float a, float* y, int cols, float* rowBounds, std::size_t runs) {
  constexpr float none = -std::numeric_limits<float>::infinity();
  if(!x) {
    std::fill(y, y + cols, none);
    if(rowBounds)
      std::fill(rowBounds, rowBounds + runs, none);
    return;
  }
  // The wide kernel does the log-softmax, the addition and the bounds in one call; the code below
  // does them in separate passes.
  if(const auto plus = wideKernels().logSoftmaxPlus) {
    plus(x, y, cols, a, rowBounds);
    return;
  }
  if(cols % 4 == 0)
    logSoftmaxRowX4(x, y, cols / 4);
  else
    logSoftmaxRowScalar(x, y, cols);
  // Added before the bounds are taken, so that these cover the final scores, path score included.
  for(int i = 0; i < cols; ++i)
    y[i] = y[i] + a;
  if(rowBounds)
    for(std::size_t r = 0; r < runs; ++r) {
      float largest = none;
      // The last run may be short and is cut at the row's end: were a run 16 columns, 40 columns
      // would split into 0-15, 16-31 and 32-39.
      const int end = std::min(cols, static_cast<int>(r + 1) * kScoreBoundRun);
      for(int i = static_cast<int>(r) * kScoreBoundRun; i < end; ++i)
        largest = y[i] > largest ? y[i] : largest;
      rowBounds[r] = largest;
    }
}

// The rows of out, {sentences, 1, hyps, cols}, each from the logits row rowOf(h * sentences + b)
// (null for none) plus that position's path score; written, or with `unwritten` set up to be.
// Rows are taken in the order of the logits, which end at logitsEnd.
template <class RowOf>
void pathScoreRows(Tensor out,
                   const float* logitsEnd,
                   Tensor pathScores,
                   int hyps,
                   int sentences,
                   int cols,
                   float* bounds,
                   StepScoreRuns* unwritten,
                   RowOf rowOf) {
  // Either a single score shared by all positions or one per position, indexed in the order of the
  // logits, not of out.
  const std::size_t added = pathScores->shape().elements();
  if(added != 1 && added != static_cast<std::size_t>(hyps) * static_cast<std::size_t>(sentences))
    abortAt("valtren::cpu::LogSoftmaxPathScores", __FILE__, __LINE__,
            "{} path scores do not fit {} hypotheses of {} sentences", added, hyps, sentences);
  // Non-null selects the mode that leaves out untouched and produces bounds only.
  const auto leaveRows = unwritten ? wideKernels().logSoftmaxBounds : nullptr;
  if(unwritten) {
    if(!leaveRows || !bounds)
      abortAt("valtren::cpu::LogSoftmaxPathScores", __FILE__, __LINE__,
              "Step scores stay unwritten only with their bounds and a wide kernel");
    // Comes before the return for zero columns, so the object is reset even when no row follows.
    unwritten->reset(static_cast<std::size_t>(hyps) * static_cast<std::size_t>(sentences), cols);
  }
  if(cols == 0)
    return;
  const float* add = pathScores->data<float>();
  float* base = out->data<float>();
  const std::size_t runs = scoreBoundRuns(static_cast<std::size_t>(cols));
  for(int h = 0; h < hyps; ++h)
    for(int b = 0; b < sentences; ++b) {
      // Logits lie hypothesis by hypothesis, the output sentence by sentence. With 2 hypotheses of
      // 3 sentences, h = 1 and b = 0 read position 3 and write output row 1.
      const int row = h * sentences + b;
      const std::size_t outRow = static_cast<std::size_t>(b) * hyps + h;
      // Called exactly once per position, in ascending order; LogSoftmaxPathScoresOfRows passes a
      // function that advances a cursor and depends on this.
      const float* x = rowOf(row);
      const float a = add[added == 1 ? 0 : row];
      float* rowBounds = bounds ? bounds + outRow * runs : nullptr;
      if(!leaveRows) {
        pathScoreRow(x, a, base + outRow * static_cast<std::size_t>(cols), cols, rowBounds, runs);
      } else if(!x) {
        // No setRow for a position without logits: its bounds of -inf are all that is recorded.
        std::fill(rowBounds, rowBounds + runs, -std::numeric_limits<float>::infinity());
      } else {
        // The next row's logits are fetched while this one's exponentials are taken.
        float shiftAndLogSum[2];
        leaveRows(x, cols, a, rowBounds, shiftAndLogSum, x + cols < logitsEnd ? x + cols : nullptr);
        unwritten->setRow(outRow, x, shiftAndLogSum[0], shiftAndLogSum[1], a);
      }
    }
}

}  // namespace

// To be asked before passing `unwritten`: pathScoreRows aborts when it is given without such a
// kernel.
bool pathScoresCanStayUnwritten() { return wideKernels().logSoftmaxBounds != nullptr; }

void LogSoftmaxPathScores(Tensor out, Tensor logits, Tensor pathScores, float* bounds, StepScoreRuns* unwritten) {
  requireFloats(out);
  requireFloats(logits);
  requireFloats(pathScores);
  const Shape& s = logits->shape();
  if(s.size() != 4 || s[1] != 1)
    abortAt("valtren::cpu::LogSoftmaxPathScores", __FILE__, __LINE__,
            "Step scores must be {{hypotheses, 1, sentences, words}}, not {}", s);
  // Hypotheses and sentences trade places: logits of {2, 1, 3, 100} need an output of {3, 1, 2,
  // 100}.
  const Shape perSentence({s[2], 1, s[0], s[3]});
  if(out->shape() != perSentence)
    abortAt("valtren::cpu::LogSoftmaxPathScores", __FILE__, __LINE__,
            "Scores {} laid out per sentence are {}, not {}", s, perSentence, out->shape());
  const int cols = s[3];
  const float* x = logits->data<float>();
  // Every position has its logits here, so the row function never returns null.
  pathScoreRows(out, x + logits->shape().elements(), pathScores, s[0], s[2], cols, bounds, unwritten,
                [x, cols](int row) { return x + static_cast<std::size_t>(row) * static_cast<std::size_t>(cols); });
}

void LogSoftmaxPathScoresOfRows(
    Tensor out, Tensor logits, Tensor pathScores, Tensor rows, float* bounds, StepScoreRuns* unwritten) {
  requireFloats(out);
  requireFloats(logits);
  requireFloats(pathScores);
  matchOrAbort<std::uint32_t>(rows->type());
  // The sizes come from out, because the logits hold only the scored rows and do not tell
  // hypotheses from sentences.
  const Shape& o = out->shape();
  if(o.size() != 4 || o[1] != 1)
    abortAt("valtren::cpu::LogSoftmaxPathScores", __FILE__, __LINE__,
            "Step scores per sentence must be {{sentences, 1, hypotheses, words}}, not {}", o);
  const int sentences = o[0], hyps = o[2], cols = o[3];
  const std::size_t scored = rows->shape().elements();
  // The test for no axes stands first, so that lastDim is not asked about an empty shape. Only the
  // last axis and the total matter: 5 scored rows of 100 words need 500 elements, however the
  // leading axes split them.
  if(logits->shape().size() == 0 || lastDim(logits->shape()) != cols
     || static_cast<std::size_t>(logits->shape().elements()) != scored * static_cast<std::size_t>(cols))
    abortAt("valtren::cpu::LogSoftmaxPathScores", __FILE__, __LINE__, "Logits {} are not {} rows of the {} words of {}",
            logits->shape(), scored, cols, o);
  // Each row once and in order, so that the walk below meets every one.
  const std::uint32_t* picked = rows->data<std::uint32_t>();
  const std::size_t positions = static_cast<std::size_t>(hyps) * static_cast<std::size_t>(sentences);
  // With 6 positions {0, 2, 5} passes, while {0, 2, 2}, {2, 0} and {6} abort. After an index out
  // of order the cursor below would wait for a position already passed, and the remaining rows
  // would all come out as -inf.
  for(std::size_t c = 0; c < scored; ++c)
    if(picked[c] >= positions || (c > 0 && picked[c] <= picked[c - 1]))
      abortAt("valtren::cpu::LogSoftmaxPathScores", __FILE__, __LINE__,
              "Scored row {} at {} is not after the one before and below {}", picked[c], c, positions);
  const float* x = logits->data<float>();
  // Cursor into both the picked positions and the packed logits. For picked {0, 2} of 4 positions,
  // position 0 takes logits row 0, position 2 takes row 1, and positions 1 and 3 get null.
  std::size_t next = 0;
  pathScoreRows(out, x + logits->shape().elements(), pathScores, hyps, sentences, cols, bounds, unwritten,
                [&](int row) -> const float* {
                  // The end is tested first, so picked is not read past its last element.
                  if(next == scored || picked[next] != static_cast<std::uint32_t>(row))
                    return nullptr;
                  return x + next++ * static_cast<std::size_t>(cols);
                });
}

// Here val is the softmax result, not its input: the input's gradient is v[i] * (a[i] - sum of v *
// a). For v = {0.5, 0.5} and a = {1, 0} the sum is 0.5 and grad gains {0.25, -0.25}.
void SoftmaxGrad(Tensor grad, Tensor adj, Tensor val) {
  forEachGradRow(grad, adj, val, [](float* g, const float* a, const float* v, int cols) {
    float s = 0.0f;
    for(int i = 0; i < cols; ++i)
      s += v[i] * a[i];
    for(int i = 0; i < cols; ++i)
      g[i] += (a[i] - s) * v[i];
  });
}

// Here val is the log-softmax result, so exp(v[i]) recovers the probability, and the adjoint's sum
// is not weighted. For probabilities {0.5, 0.5} and a = {1, 0} the sum is 1 and grad gains {0.5,
// -0.5}.
void LogSoftmaxGrad(Tensor grad, Tensor adj, Tensor val) {
  forEachGradRow(grad, adj, val, [](float* g, const float* a, const float* v, int cols) {
    float s = 0.0f;
    for(int i = 0; i < cols; ++i)
      s += a[i];
    for(int i = 0; i < cols; ++i)
      g[i] += a[i] - std::exp(v[i]) * s;
  });
}

}  // namespace cpu
}  // namespace valtren
