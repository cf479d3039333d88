/*
 * Checks tensor operators on small tensors with exact expected values: joining and splitting along
 * an axis, and the reference counts of the handles passed in. The joined tensor becomes the input
 * of Split, which has to give back the two pieces it was built from.
 */
#include "tensors/tensor_operators.h"

#include "tensors/cpu/tests/exact_tensors.h"

#include <gtest/gtest.h>

#include <vector>

namespace valtren {
namespace {

using testing_support::ExactTensors;
using testing_support::values;

TEST(TensorOperators, ConcatenateAndSplitPickTheLayoutByAxis) {
  ExactTensors pool;
  Tensor a = pool.floats({2, 3}, {1, 2, 3, 4, 5, 6}), b = pool.floats({2, 5}, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  Tensor wide = pool.zeros({2, 8});
  Concatenate(wide, {a, b}, 1);
  // Axis 1 interleaves by row: a's 1, 2, 3, then b's 10 to 14, before either second row starts.
  EXPECT_EQ(values(wide), (std::vector<float>{1, 2, 3, 10, 11, 12, 13, 14, 4, 5, 6, 15, 16, 17, 18, 19}));

  Tensor c = pool.floats({4, 3}, std::vector<float>(12, 7.0f)), tall = pool.zeros({6, 3});
  Concatenate(tall, {a, c}, 0);
  std::vector<float> expected = {1, 2, 3, 4, 5, 6};
  // resize keeps a's six values and appends twelve sevens, the whole of c.
  expected.resize(18, 7.0f);
  EXPECT_EQ(values(tall), expected);

  Tensor ga = pool.zeros({2, 3}), gb = pool.zeros({2, 5});
  Split({ga, gb}, wide, 1);
  EXPECT_EQ(values(ga), values(a));
  EXPECT_EQ(values(gb), values(b));
}

// Handles are taken by value and given back: the caller's only reference stays the only one.
TEST(TensorOperators, CallerKeepsSoleOwnership) {
  ExactTensors pool;
  Tensor in = pool.floats({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}), out = pool.zeros({2, 4});
  Softmax(out, in);
  LayerNormalization(out, in, pool.floats({1}, {1.0f}), Tensor(), 1e-6f);
  Transpose(out, in, {0, 1});
  EXPECT_EQ(in.useCount(), 1u);
  EXPECT_EQ(out.useCount(), 1u);
}

}  // namespace
}  // namespace valtren
