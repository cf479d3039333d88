/*
 * Checks layer normalisation, its one-pass variant for a sum of two tensors, and its gradient. The
 * forward kernels are compared for exact equality with a scalar reference, which therefore has to
 * add, scale and round in the same order as they do. The gradient is compared with central
 * differences of a weighted loss computed through the forward kernel, so those tests lean on the
 * forward ones. The remaining tests cover hand-computed rows, empty shapes and the abort messages
 * for operands that do not fit.
 */
#include "tensors/cpu/layer_norm.h"

#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tensor_operators.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::ExactTensors;
using testing_support::randomFloats;
using testing_support::values;

// The kernels' order written out in scalars: from 8 values on, lanes l of two accumulators take
// elements 8k + l and 8k + 4 + l, their lane sums are folded (0 + 2) + (1 + 3); the rest follows
// one at a time.
template <class Term> float orderedSum(const float* x, int n, Term term) {
  float sum = 0.0f;
  int j = 0;
  if(n >= 8) {
    float a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    // For n = 17 this takes two blocks and stops at j = 16, leaving one element to the tail loop.
    // For n = 7 the whole branch is skipped and the sum is plainly left to right.
    for(; j + 8 <= n; j += 8)
      for(int l = 0; l < 4; ++l) {
        a[l] = a[l] + term(x[j + l]);
        b[l] = b[l] + term(x[j + 4 + l]);
      }
    float s[4];
    for(int l = 0; l < 4; ++l)
      s[l] = a[l] + b[l];
    // Float addition is not associative, so folding the lanes in another order could change the
    // last bits and fail the exact comparisons.
    sum = (s[0] + s[2]) + (s[1] + s[3]);
  }
  for(; j < n; ++j)
    sum += term(x[j]);
  return sum;
}

// Normalises row by row in two passes: the first finds the mean, the second sums squared
// deviations from it. Gain and bias hold either one value for all columns or one per column, told
// apart by size; a null bias skips the addition.
std::vector<float> referenceNorm(const std::vector<float>& x, int cols, const std::vector<float>& gain,
                                 const std::vector<float>* bias, float eps) {
  std::vector<float> y(x.size());
  // The sums are multiplied by this reciprocal instead of divided by cols, since the two can round
  // differently.
  const float invN = 1.0f / static_cast<float>(cols);
  for(std::size_t r = 0; r * cols < x.size(); ++r) {
    const float* in = &x[r * cols];
    const float mean = invN * orderedSum(in, cols, [](float v) { return v; });
    const float sq = orderedSum(in, cols, [&](float v) { return (v - mean) * (v - mean); });
    // Epsilon is added under the root, so a row without spread gets a finite scale whenever eps is
    // positive.
    const float scale = 1.0f / std::sqrt(invN * sq + eps);
    for(int j = 0; j < cols; ++j) {
      float v = ((in[j] - mean) * scale) * (gain.size() > 1 ? gain[j] : gain[0]);
      if(bias)
        v = v + (bias->size() > 1 ? (*bias)[j] : (*bias)[0]);
      y[r * cols + j] = v;
    }
  }
  return y;
}

// How a gain or bias is supplied: one value, one per column, or left out. The tests use none for
// the bias alone.
enum class Form { single, perColumn, none };

struct NormCase {
  int rows;
  int cols;
};

// The widths surround the block size of 8: 7 has no block, 8 exactly one, 9 and 17 leave one value
// over, 15 leaves seven, and 515 is 64 blocks plus three values.
const NormCase kNormCases[] = {{1, 1},  {2, 3},  {3, 7},   {3, 8}, {2, 9},  {1, 15},
                               {2, 16}, {2, 17}, {1, 515}, {6, 9}, {9, 515}};

TEST(LayerNormalization, MatchesOrderedLoopBitForBitInEveryForm) {
  std::mt19937 gen(21);
  for(const NormCase& c : kNormCases)
    for(Form gainForm : {Form::single, Form::perColumn})
      for(Form biasForm : {Form::none, Form::single, Form::perColumn}) {
        ExactTensors pool;
        const int n = c.rows * c.cols;
        std::vector<float> x = randomFloats(n, gen, -3.0f, 5.0f);
        const int gainCols = gainForm == Form::perColumn ? c.cols : 1;
        const int biasCols = biasForm == Form::perColumn ? c.cols : 1;
        std::vector<float> gain = randomFloats(gainCols, gen, 0.5f, 2.0f), bias = randomFloats(biasCols, gen);
        Tensor in = pool.floats({c.rows, c.cols}, x), out = pool.zeros({c.rows, c.cols});
        Tensor gamma = pool.floats({gainCols}, gain);
        // A default-constructed Tensor tells the kernel that there is no bias.
        Tensor beta = biasForm == Form::none ? Tensor() : pool.floats({biasCols}, bias);
        LayerNormalization(out, in, gamma, beta, 1e-6f);

        // A per-column form with one column is read as one value, like the kernel does.
        std::vector<float> expected = referenceNorm(x, c.cols, gain, biasForm == Form::none ? nullptr : &bias, 1e-6f);
        std::vector<float> got = values(out);
        for(int i = 0; i < n; ++i)
          ASSERT_EQ(got[i], expected[i]) << c.rows << "x" << c.cols << " gain " << int(gainForm) << " bias "
                                         << int(biasForm) << " at " << i;
      }
}

// The normalisation of a sum in one pass gives the bits of the sum written out here and then the
// plain loop, in every form, with enough rows to be taken in several groups and a group cut short.
TEST(LayerNormalization, OfASumIsTheSumThenTheNormalisation) {
  std::mt19937 gen(22);
  const NormCase cases[] = {{1, 1}, {3, 7}, {2, 17}, {70, 128}, {3001, 3}};
  for(const NormCase& c : cases)
    for(Form gainForm : {Form::single, Form::perColumn})
      for(Form biasForm : {Form::none, Form::perColumn}) {
        ExactTensors pool;
        const int n = c.rows * c.cols;
        std::vector<float> x = randomFloats(n, gen, -3.0f, 5.0f), r = randomFloats(n, gen, -4.0f, 4.0f);
        const int gainCols = gainForm == Form::perColumn ? c.cols : 1;
        std::vector<float> gain = randomFloats(gainCols, gen, 0.5f, 2.0f), bias = randomFloats(c.cols, gen);
        Tensor out = pool.zeros({c.rows, c.cols});
        Tensor gamma = pool.floats({gainCols}, gain);
        Tensor beta = biasForm == Form::none ? Tensor() : pool.floats({c.cols}, bias);
        cpu::LayerNormalizationOfSum(out, pool.floats({c.rows, c.cols}, x), pool.floats({c.rows, c.cols}, r), gamma, beta,
                                1e-6f);
        // Each sum is rounded to float before the mean is taken, and the one-pass kernel has to
        // give the same bits.
        std::vector<float> sum(n);
        for(int i = 0; i < n; ++i)
          sum[i] = x[i] + r[i];
        EXPECT_EQ(values(out), referenceNorm(sum, c.cols, gain, biasForm == Form::none ? nullptr : &bias, 1e-6f))
            << c.rows << "x" << c.cols << " gain " << int(gainForm) << " bias " << int(biasForm);
      }
  // The second operand has one row against two; it is rejected, not repeated over the rows.
  ExactTensors pool;
  Tensor gamma = pool.floats({1}, {1.f});
  auto a = captureAbort(
      [&] { cpu::LayerNormalizationOfSum(pool.zeros({2, 3}), pool.zeros({2, 3}), pool.zeros({1, 3}), gamma, Tensor(), 1e-6f); });
  EXPECT_EQ(a.message, "Normalising a sum needs one shape, not shape=2x3 size=6 plus shape=1x3 size=3 into shape=2x3 size=6");
}

// Rows of 8 or more values are summed in blocks, which a left-to-right sum does not reproduce:
// on data where the two orders differ, the kernel follows the blocks from 8 values on.
TEST(LayerNormalization, BlockSumStartsAtEightValues) {
  std::mt19937 gen(23);
  for(int cols : {7, 8}) {
    std::vector<float> x;
    float leftToRight = 0.0f, blocked = 0.0f;
    // For 8 columns, rows are redrawn until the two orders give different sums, as otherwise the
    // comparison could not tell them apart. For 7 the body runs once, because there orderedSum is
    // itself left to right.
    do {
      x = randomFloats(cols, gen, -1000.0f, 1000.0f);
      leftToRight = 0.0f;
      for(float v : x)
        leftToRight += v;
      blocked = orderedSum(x.data(), cols, [](float v) { return v; });
    } while(cols == 8 && blocked == leftToRight);
    if(cols == 7) {
      EXPECT_EQ(blocked, leftToRight);
    }
    ExactTensors pool;
    Tensor in = pool.floats({1, cols}, x), out = pool.zeros({1, cols}), gamma = pool.floats({1}, {1.0f});
    LayerNormalization(out, in, gamma, Tensor(), 0.0f);
    EXPECT_EQ(values(out), referenceNorm(x, cols, {1.0f}, nullptr, 0.0f)) << cols;
  }
}

TEST(LayerNormalization, KnownRows) {
  ExactTensors pool;
  Tensor gamma = pool.floats({1}, {1.0f}), out = pool.zeros({1, 4});
  LayerNormalization(out, pool.floats({1, 4}, {1, 2, 3, 4}), gamma, Tensor(), 0.0f);
  // The mean of 1, 2, 3, 4 is 2.5 and the squared deviations sum to 2.25 + 0.25 + 0.25 + 2.25 = 5,
  // so the variance is 5 / 4 = 1.25.
  const float s = 1.0f / std::sqrt(1.25f);
  std::vector<float> got = values(out);
  for(int j = 0; j < 4; ++j)
    EXPECT_FLOAT_EQ(got[j], (j + 1 - 2.5f) * s);

  // A constant row has no spread: 0 * infinity without epsilon, the bias with it.
  Tensor constant = pool.floats({1, 4}, {2, 2, 2, 2});
  LayerNormalization(out, constant, gamma, Tensor(), 0.0f);
  for(float v : values(out))
    EXPECT_TRUE(std::isnan(v));
  LayerNormalization(out, constant, gamma, pool.floats({1}, {0.25f}), 1e-5f);
  EXPECT_EQ(values(out), std::vector<float>(4, 0.25f));
}

TEST(LayerNormalization, EmptyRowsAndShortParameters) {
  ExactTensors pool;
  Tensor gamma = pool.floats({4}, {1, 1, 1, 1});
  // Zero columns and zero rows must both return without an abort; the gain of 4 values is longer
  // than the zero-column rows need, which is allowed.
  LayerNormalization(pool.zeros({3, 0}), pool.zeros({3, 0}), gamma, Tensor(), 1e-6f);
  LayerNormalization(pool.zeros({0, 4}), pool.zeros({0, 4}), gamma, Tensor(), 1e-6f);

  Tensor out = pool.zeros({2, 8});
  auto a = captureAbort([&] { LayerNormalization(out, pool.zeros({2, 8}), gamma, Tensor(), 1e-6f); });
  EXPECT_EQ(a.message, "Layer normalisation gain of 4 values is too short for rows of 8");
  // With rows of 4 the same gain now fits, so the bias of 2 is what gets reported.
  a = captureAbort(
      [&] { LayerNormalization(out, pool.zeros({2, 4}), gamma, pool.floats({2}, {0, 0}), 1e-6f); });
  EXPECT_EQ(a.message, "Layer normalisation bias of 2 values is too short for rows of 4");
}

// Loss sum(w * y) over the forward kernel, differentiated numerically in double.
struct NormProblem {
  int rows, cols;
  // w has one weight per output element. As the loss is sum(w * y), w is also its gradient with
  // respect to y, and is what the gradient kernel receives as incoming gradient.
  std::vector<float> x, gain, bias, w;
  bool withBias;

  // Takes the operands as arguments so that a caller can pass shifted copies while the problem
  // stays unchanged. Its epsilon of 1e-3 has to equal the one given to the gradient kernel. Each
  // call adds buffers to the pool, which keeps them until it is destroyed.
  double loss(ExactTensors& pool, const std::vector<float>& xs, const std::vector<float>& gs,
              const std::vector<float>& bs) const {
    Tensor out = pool.zeros({rows, cols});
    LayerNormalization(out, pool.floats({rows, cols}, xs), pool.floats({int(gs.size())}, gs),
                       withBias ? pool.floats({int(bs.size())}, bs) : Tensor(), 1e-3f);
    double l = 0;
    std::vector<float> y = values(out);
    for(std::size_t i = 0; i < y.size(); ++i)
      l += double(w[i]) * y[i];
    return l;
  }
};

// Central difference for element i of one operand: which is 0 for x, 1 for the gain and anything
// else for the bias.
double numeric(const NormProblem& p, ExactTensors& pool, int which, std::size_t i) {
  // The step balances two errors: a smaller one magnifies float rounding in the outputs, a larger
  // one the curvature. A loss difference off by 1e-6 shifts the result by 1e-6 / 0.02 = 5e-5, well
  // under the 2e-3 allowed.
  const float h = 1e-2f;
  auto at = [&](float delta) {
    std::vector<float> x = p.x, g = p.gain, b = p.bias;
    std::vector<float>& v = which == 0 ? x : which == 1 ? g : b;
    v[i] += delta;
    return p.loss(pool, x, g, b);
  };
  return (at(h) - at(-h)) / (2.0 * h);
}

TEST(LayerNormalizationGrad, MatchesFiniteDifferences) {
  std::mt19937 gen(22);
  for(int cols : {3, 8, 9})
    for(bool gainPerColumn : {false, true})
      for(bool withBias : {false, true}) {
        ExactTensors pool;
        NormProblem p{2, cols, randomFloats(2 * cols, gen, -2.0f, 2.0f),
                      randomFloats(gainPerColumn ? cols : 1, gen, 0.5f, 1.5f),
                      randomFloats(gainPerColumn ? cols : 1, gen), randomFloats(2 * cols, gen), withBias};
        const Shape shape{p.rows, cols};
        Tensor out = pool.zeros(shape), x = pool.floats(shape, p.x);
        Tensor gamma = pool.floats({int(p.gain.size())}, p.gain);
        Tensor beta = withBias ? pool.floats({int(p.bias.size())}, p.bias) : Tensor();
        // This must run before the gradient call, which takes the filled output as an operand.
        LayerNormalization(out, x, gamma, beta, 1e-3f);

        // Gradients start non-zero: the kernel adds.
        std::vector<float> startX(2 * cols, 0.5f), startG(p.gain.size(), -0.25f), startB(p.bias.size(), 2.0f);
        Tensor gradX = pool.floats(shape, startX), gradGamma = pool.floats({int(startG.size())}, startG);
        Tensor gradBeta = pool.floats({int(startB.size())}, startB);
        LayerNormalizationGrad(nullptr, gradX, gradGamma, withBias ? gradBeta : Tensor(), pool.floats(shape, p.w),
                               out, x, gamma, beta, 1e-3f);

        // Subtracts the starting value first, leaving just what the kernel added, and compares
        // that with the numeric slope.
        auto check = [&](Tensor grad, const std::vector<float>& start, int which) {
          std::vector<float> got = values(grad);
          for(std::size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i] - start[i], numeric(p, pool, which, i), 2e-3)
                << "cols " << cols << " per-column gain " << gainPerColumn << " bias " << withBias << " operand "
                << which << " at " << i;
        };
        check(gradX, startX, 0);
        check(gradGamma, startG, 1);
        if(withBias)
          check(gradBeta, startB, 2);
        else
          EXPECT_EQ(values(gradBeta), startB);
      }
}

TEST(LayerNormalizationGrad, BiasWithoutBiasGradientAborts) {
  ExactTensors pool;
  Tensor t = pool.zeros({1, 4}), gamma = pool.floats({1}, {1.0f}), beta = pool.floats({1}, {0.0f});
  // The gain has a gradient buffer and the bias does not; t can fill every other place because the
  // call is expected to abort.
  auto a = captureAbort([&] { LayerNormalizationGrad(nullptr, t, pool.zeros({1}), Tensor(), t, t, t, gamma, beta, 1e-6f); });
  EXPECT_EQ(a.message, "Layer normalisation with a bias needs a bias gradient");
}

}  // namespace
}  // namespace valtren
