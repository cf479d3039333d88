/*
 * Holds the highway kernels against scalar formulas written out in the test. Each case fills two
 * inputs, a gate and an incoming gradient at random, runs the forward kernel, then hands the same
 * inputs to the gradient kernel, which adds into three prefilled buffers. With s the logistic of
 * the gate, the output is s * in1 + (1 - s) * in2, and the expected gradients are that
 * expression's derivatives. Further tests pin extreme gates and the rejection of float16 outputs.
 */
#include "tensors/cpu/highway.h"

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
using testing_support::elementsOf;
using testing_support::ExactTensors;
using testing_support::logistic;
using testing_support::randomFloats;
using testing_support::values;

// adj may have fewer rows than the gradients: it is repeated over them.
struct HighwayCase {
  Shape shape;
  Shape adjShape;
  // Set for the cases with 8 columns; it only picks the tolerance, and at 0 EXPECT_NEAR demands
  // equal values.
  bool fourLanes;
};

TEST(Highway, GateAndGradientsMatchPlainLoops) {
  std::mt19937 gen(81);
  for(const HighwayCase& c : {HighwayCase{{2, 6}, {2, 6}, false}, HighwayCase{{3, 5}, {1, 5}, false},
                              HighwayCase{{1, 1}, {1, 1}, false}, HighwayCase{{2, 8}, {2, 8}, true},
                              HighwayCase{{4, 8}, {1, 8}, true}}) {
    ExactTensors pool;
    const std::size_t n = elementsOf(c.shape);
    std::vector<float> a = randomFloats(n, gen), b = randomFloats(n, gen), t = randomFloats(n, gen, -6.0f, 6.0f);
    std::vector<float> adj = randomFloats(elementsOf(c.adjShape), gen);
    Tensor in1 = pool.floats(c.shape, a), in2 = pool.floats(c.shape, b), gate = pool.floats(c.shape, t);
    Tensor out = pool.zeros(c.shape);
    Highway(out, in1, in2, gate);

    // Non-zero starts tell adding to a gradient apart from overwriting it.
    std::vector<float> g1(n, 0.5f), g2(n, -0.5f), gt(n, 0.25f);
    Tensor out1 = pool.floats(c.shape, g1), out2 = pool.floats(c.shape, g2), outt = pool.floats(c.shape, gt);
    HighwayGrad(out1, out2, outt, in1, in2, gate, pool.floats(c.adjShape, adj));

    std::vector<float> y = values(out), r1 = values(out1), r2 = values(out2), rt = values(outt);
    const float tolerance = c.fourLanes ? 1e-6f : 0.0f;  // the four-lane exponential differs in the last bits
    const int cols = c.shape[-1];
    for(std::size_t i = 0; i < n; ++i) {
      const float s = logistic(t[i]);
      // With shape {3, 5} and adj {1, 5}, element 7 is row 1, column 2, and reads adj[7 % 5] =
      // adj[2].
      const float d = adj[elementsOf(c.adjShape) == n ? i : i % cols];
      EXPECT_NEAR(y[i], s * a[i] + (1.0f - s) * b[i], tolerance) << c.shape << " at " << i;
      EXPECT_NEAR(r1[i], g1[i] + s * d, tolerance) << c.shape << " at " << i;
      EXPECT_NEAR(r2[i], g2[i] + (1.0f - s) * d, tolerance) << c.shape << " at " << i;
      // The grouping of the products matters: at zero tolerance another order could round
      // differently.
      EXPECT_NEAR(rt[i], gt[i] + ((s * (1.0f - s)) * (a[i] - b[i])) * d, tolerance) << c.shape << " at " << i;
    }
  }
}

TEST(Highway, SaturatedAndNeutralGates) {
  ExactTensors pool;
  for(int cols : {6, 8}) {
    const std::size_t n = 2 * cols;
    Tensor in1 = pool.floats({2, cols}, std::vector<float>(n, 3.0f)), in2 = pool.floats({2, cols}, std::vector<float>(n, 1.0f));
    Tensor out = pool.zeros({2, cols});
    // At 1000 the logistic is exactly 1 in float, giving 1 * 3 + 0 * 1 = 3; at -1000 it is 0 and
    // leaves 1; at 0 it is 0.5, giving 1.5 + 0.5 = 2.
    Highway(out, in1, in2, pool.floats({2, cols}, std::vector<float>(n, 1000.0f)));
    EXPECT_EQ(values(out), std::vector<float>(n, 3.0f)) << cols;
    Highway(out, in1, in2, pool.floats({2, cols}, std::vector<float>(n, -1000.0f)));
    EXPECT_EQ(values(out), std::vector<float>(n, 1.0f)) << cols;
    Highway(out, in1, in2, pool.zeros({2, cols}));
    EXPECT_EQ(values(out), std::vector<float>(n, 2.0f)) << cols;
  }
}

TEST(Highway, OutputMustBeFloat32) {
  ExactTensors pool;
  Tensor half = pool.make({2, 8}, Type::float16), x = pool.zeros({2, 8});
  EXPECT_EQ(captureAbort([&] { Highway(half, x, x, x); }).message, "Unsupported type for element-wise operation: float16");
  EXPECT_EQ(captureAbort([&] { HighwayGrad(x, x, half, x, x, x, x); }).message,
            "Unsupported type for element-wise operation: float16");
}

}  // namespace
}  // namespace valtren
