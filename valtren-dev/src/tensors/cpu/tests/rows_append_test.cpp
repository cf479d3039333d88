/*
 * Checks that RowsAppend builds each output row from a chosen history row followed by that row's
 * new step along the third axis, and that RowsAppendGrad splits an adjoint back the same way.
 * Expected values come from flat index arithmetic on the source vectors and are compared exactly.
 * A second test feeds bad indices and shapes and checks that the call aborts with the output still
 * as it was.
 */
#include "tensors/cpu/rows_append.h"

#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace valtren {
namespace {

using cpu::RowsAppend;
using cpu::RowsAppendGrad;
using testing_support::captureAbort;
using testing_support::ExactTensors;
using testing_support::randomFloats;
using testing_support::values;

// {R0, B, T, D} history, {R, B, S, D} step; the expected tensors are built by index arithmetic.
struct Case {
  // rows picks a history row for each output row, so its length is R and its values must lie below
  // historyRows.
  int historyRows, blocks, earlier, stepLength, depth;
  std::vector<std::uint32_t> rows;
};

TEST(RowsAppend, TakesTheRowsAndAppendsTheStepAndAddsTheGradientBack) {
  std::mt19937 gen(71);
  const std::vector<Case> cases = {
      {1, 1, 1, 1, 1, {0}},                              // smallest
      {4, 3, 5, 1, 7, {3, 0, 3, 1, 2, 2}},               // repeated rows, more rows than before
      {6, 8, 2, 1, 16, {5, 4}},                          // fewer rows: a finished sentence left
      {3, 2, 0, 1, 5, {2, 1, 0}},                        // no earlier positions
      {5, 1, 9, 3, 33, {0, 1, 2, 3, 4}},                 // identity, several new positions
  };
  for(const auto& c : cases) {
    ExactTensors pool;
    // R may be larger or smaller than historyRows; the step and the output have R rows, the
    // history keeps its own count.
    const int R = static_cast<int>(c.rows.size());
    const int T = c.earlier, S = c.stepLength, B = c.blocks, D = c.depth;
    auto h = randomFloats(c.historyRows * B * T * D, gen);
    auto s = randomFloats(R * B * S * D, gen);
    Tensor history = pool.floats({c.historyRows, B, T, D}, h);
    Tensor step = pool.floats({R, B, S, D}, s);
    Tensor rows = pool.indices({R}, c.rows);
    Tensor out = pool.zeros({R, B, T + S, D});
    RowsAppend(out, history, rows, step);

    std::vector<float> expected;
    for(int r = 0; r < R; ++r)
      for(int b = 0; b < B; ++b) {
        for(int t = 0; t < T; ++t)
          for(int d = 0; d < D; ++d)
            expected.push_back(h[((c.rows[r] * B + b) * T + t) * D + d]);
        for(int t = 0; t < S; ++t)
          for(int d = 0; d < D; ++d)
            expected.push_back(s[((r * B + b) * S + t) * D + d]);
      }
    ASSERT_EQ(values(out), expected) << "history rows " << c.historyRows << ", depth " << D;

    // Gradients add onto what the tensors held; a repeated row collects every use, in row order.
    auto adj = randomFloats(R * B * (T + S) * D, gen);
    auto hStart = randomFloats(c.historyRows * B * T * D, gen);
    auto sStart = randomFloats(R * B * S * D, gen);
    Tensor hGrad = pool.floats({c.historyRows, B, T, D}, hStart);
    Tensor sGrad = pool.floats({R, B, S, D}, sStart);
    RowsAppendGrad(hGrad, sGrad, pool.floats({R, B, T + S, D}, adj), rows);
    auto hExpected = hStart, sExpected = sStart;
    for(int r = 0; r < R; ++r)
      for(int b = 0; b < B; ++b)
        for(int t = 0; t < T + S; ++t)
          for(int d = 0; d < D; ++d) {
            // Positions before T go back to the history row that was picked, later ones to the
            // step at t - T. In the second case, output row 0 picks history row 3, so b 1, t 2, d
            // 4 lands at ((3 * 3 + 1) * 5 + 2) * 7 + 4 = 368.
            float a = adj[((r * B + b) * (T + S) + t) * D + d];
            if(t < T)
              hExpected[((c.rows[r] * B + b) * T + t) * D + d] += a;
            else
              sExpected[((r * B + b) * S + (t - T)) * D + d] += a;
          }
    ASSERT_EQ(values(hGrad), hExpected) << "history rows " << c.historyRows << ", depth " << D;
    ASSERT_EQ(values(sGrad), sExpected) << "history rows " << c.historyRows << ", depth " << D;
  }
}

TEST(RowsAppend, RefusesStaleRowsAndMismatchedShapesBeforeWriting) {
  ExactTensors pool;
  Tensor history = pool.floats({2, 1, 3, 2}, std::vector<float>(12, 1.f));
  Tensor step = pool.floats({2, 1, 1, 2}, std::vector<float>(4, 2.f));
  Tensor out = pool.floats({2, 1, 4, 2}, std::vector<float>(16, 5.f));
  // The valid index 0 comes first, so a kernel that checked each row just before copying it would
  // already have overwritten some of the fives.
  Tensor stale = pool.indices({2}, {0, 2});
  EXPECT_EQ(captureAbort([&] { RowsAppend(out, history, stale, step); }).message,
            "Row index 2 is out of range for a history of 2 rows");
  EXPECT_EQ(values(out), std::vector<float>(16, 5.f));

  // One index cannot describe two output rows.
  Tensor one = pool.indices({1}, {0});
  EXPECT_NE(captureAbort([&] { RowsAppend(out, history, one, step); }).message, "(no abort)");
  // The step's depth of 3 disagrees with the history's 2, while the indices are valid.
  Tensor wide = pool.floats({2, 1, 1, 3}, std::vector<float>(6, 2.f));
  EXPECT_NE(captureAbort([&] { RowsAppend(out, history, pool.indices({2}, {0, 1}), wide); }).message, "(no abort)");
  EXPECT_EQ(values(out), std::vector<float>(16, 5.f));
}

}  // namespace
}  // namespace valtren
