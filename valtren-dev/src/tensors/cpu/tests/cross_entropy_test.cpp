/*
 * Checks the label-smoothed cross entropy and its gradient over rows of logits. Random rows are
 * compared with formulas evaluated in double, within small tolerances, for several class counts
 * and smoothing strengths. Known values cover equal and very large logits, and bad labels must
 * abort before either output changes.
 */
#include "tensors/cpu/cross_entropy.h"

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

// (1 - alpha) * -log p[label] + alpha * mean_j -log p[j], in double.
double smoothedCrossEntropy(const float* x, int cols, std::uint32_t label, float alpha) {
  // Subtracting the row's maximum keeps every exponent at or below 0, so the sum lies between 1
  // and cols and cannot overflow. Adding m back after the logarithm restores the true log-sum, and
  // lse - x[j] is then -log p[j].
  double m = x[0];
  for(int j = 1; j < cols; ++j)
    m = std::max(m, double(x[j]));
  double s = 0;
  for(int j = 0; j < cols; ++j)
    s += std::exp(x[j] - m);
  const double lse = std::log(s) + m;
  double uniform = 0;
  for(int j = 0; j < cols; ++j)
    uniform += (lse - x[j]) / cols;
  return (1.0 - alpha) * (lse - x[label]) + alpha * uniform;
}

TEST(CrossEntropy, MatchesTheFormulaAndItsGradient) {
  std::mt19937 gen(61);
  for(int cols : {1, 2, 3, 4, 7, 33})
    for(float alpha : {0.0f, 0.1f, 1.0f}) {
      ExactTensors pool;
      const int rows = 3;
      std::vector<float> x = randomFloats(rows * cols, gen, -8.0f, 8.0f);
      // First, last and middle class: for 33 columns the labels are 0, 32 and 16. With one column
      // all three are 0.
      std::vector<std::uint32_t> labels = {0, std::uint32_t(cols - 1), std::uint32_t(cols / 2)};
      Tensor logits = pool.floats({rows, cols}, x), indices = pool.indices({rows}, labels), out = pool.zeros({rows, 1});
      CrossEntropy(out, logits, indices, alpha);
      std::vector<float> got = values(out);
      for(int i = 0; i < rows; ++i)
        ASSERT_NEAR(got[i], smoothedCrossEntropy(&x[i * cols], cols, labels[i], alpha), 2e-5)
            << cols << " alpha " << alpha << " row " << i;

      // d/dx_j = p_j - h_j + alpha * (h_j - 1 / cols), times adj, added onto grad.
      std::vector<float> adj = randomFloats(rows, gen), start = randomFloats(rows * cols, gen);
      Tensor grad = pool.floats({rows, cols}, start);
      CrossEntropyGrad(grad, pool.floats({rows, 1}, adj), logits, indices, alpha);
      std::vector<float> g = values(grad);
      for(int i = 0; i < rows; ++i) {
        double m = x[i * cols], s = 0;
        for(int j = 0; j < cols; ++j)
          m = std::max(m, double(x[i * cols + j]));
        for(int j = 0; j < cols; ++j)
          s += std::exp(x[i * cols + j] - m);
        for(int j = 0; j < cols; ++j) {
          const double h = std::uint32_t(j) == labels[i] ? 1 : 0;
          const double p = std::exp(x[i * cols + j] - m) / s;
          // With alpha = 0 the factor is p - h; with alpha = 1 the label cancels out and p - 1 /
          // cols remains.
          const double expected = start[i * cols + j] + (p - h + alpha * (h - 1.0 / cols)) * adj[i];
          ASSERT_NEAR(g[i * cols + j], expected, 1e-5) << cols << " alpha " << alpha << " row " << i << " col " << j;
        }
      }
    }
}

TEST(CrossEntropy, KnownValues) {
  ExactTensors pool;
  Tensor out = pool.zeros({1, 1});
  CrossEntropy(out, pool.floats({1, 2}, {0, 0}), pool.indices({1}, {1}), 0.0f);
  EXPECT_FLOAT_EQ(values(out)[0], std::log(2.0f));
  // exp(1000) overflows a float, so this passes only if the maximum is taken out first. The other
  // term, exp(-1000), vanishes and leaves a loss of exactly 0.
  CrossEntropy(out, pool.floats({1, 2}, {1000, 0}), pool.indices({1}, {0}), 0.0f);
  EXPECT_EQ(values(out)[0], 0.0f);
  Tensor grad = pool.zeros({1, 4});
  CrossEntropyGrad(grad, pool.floats({1, 1}, {1}), pool.floats({1, 4}, {0, 0, 0, 0}), pool.indices({1}, {2}), 0.1f);
  // Each p is 0.25. Smoothing adds 0.1 * (0 - 0.25) = -0.025 off the label and 0.1 * (1 - 0.25) =
  // 0.075 on it, so the results are 0.225 and -0.675.
  EXPECT_EQ(values(grad), (std::vector<float>{0.25f - 0.025f, 0.25f - 0.025f, (0.25f - 1.0f) + 0.075f, 0.25f - 0.025f}));
}

TEST(CrossEntropy, LabelsOutsideTheRowAbortBeforeWriting) {
  ExactTensors pool;
  Tensor logits = pool.zeros({2, 3}), out = pool.floats({2, 1}, {7, 7}), grad = pool.floats({2, 3}, std::vector<float>(6, 7));
  // Row 0 has a valid label and row 1 does not: 3 is one past the last class. Checking row by row
  // while writing would already have changed the first row.
  Tensor bad = pool.indices({2}, {1, 3}), adj = pool.floats({2, 1}, {1, 1});
  EXPECT_EQ(captureAbort([&] { CrossEntropy(out, logits, bad, 0.1f); }).message,
            "Label 3 is out of range for rows of 3 classes");
  EXPECT_EQ(captureAbort([&] { CrossEntropyGrad(grad, adj, logits, bad, 0.1f); }).message,
            "Label 3 is out of range for rows of 3 classes");
  EXPECT_EQ(captureAbort([&] { CrossEntropy(out, logits, pool.indices({1}, {0}), 0.1f); }).message,
            "1 labels for 2 rows of logits");
  // Labels held as floats must be refused, not reinterpreted as integers.
  EXPECT_EQ(captureAbort([&] { CrossEntropy(out, logits, pool.floats({2}, {0, 1}), 0.1f); }).message,
            "Requested type (uint32) and underlying type (float32) do not match");
  EXPECT_EQ(values(out), (std::vector<float>{7, 7}));
  EXPECT_EQ(values(grad), std::vector<float>(6, 7));

  // No classes: no label fits, so only an empty batch passes.
  EXPECT_EQ(captureAbort([&] { CrossEntropy(out, pool.zeros({2, 0}), pool.indices({2}, {0, 0}), 0.0f); }).message,
            "Label 0 is out of range for rows of 0 classes");
  // With zero rows there is no label to check, and the call must return normally.
  CrossEntropy(pool.zeros({0, 1}), pool.zeros({0, 5}), pool.indices({0}, {}), 0.0f);
}

}  // namespace
}  // namespace valtren
