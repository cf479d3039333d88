/*
 * Checks that Shift moves elements by one flat offset, computed from the per-axis shift and the
 * shape, and fills the gap with the pad value, and that ShiftGrad adds the adjoint moved the
 * opposite way. Mismatched operands must abort with a fixed message.
 */
#include "tensors/cpu/shift.h"

#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tensor_operators.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace valtren {
namespace {

using testing_support::ExactTensors;
using testing_support::values;

struct ShiftCase {
  Shape shape;
  Shape shift;
  std::vector<float> in;
  std::vector<float> out;      // pad 0
  std::vector<float> gradOf;   // ShiftGrad of `in` as adj onto zeros
};

TEST(Shift, MovesByTheFlatOffsetAndPads) {
  // For shape {2, 3}, shift {1} is one row, or 3 elements, and {0, 2} is 2 elements. Shift {5} is
  // 15 elements, beyond all 6, so nothing but padding remains.
  const ShiftCase cases[] = {
      {{4}, {1}, {1, 2, 3, 4}, {0, 1, 2, 3}, {2, 3, 4, 0}},
      {{4}, {-1}, {1, 2, 3, 4}, {2, 3, 4, 0}, {0, 1, 2, 3}},
      {{2, 3}, {1}, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 2, 3}, {4, 5, 6, 0, 0, 0}},
      {{2, 3}, {0, 2}, {1, 2, 3, 4, 5, 6}, {0, 0, 1, 2, 3, 4}, {3, 4, 5, 6, 0, 0}},
      {{2, 3}, {5}, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for(const ShiftCase& c : cases) {
    ExactTensors pool;
    // Nines show whether the padded elements are really written.
    Tensor out = pool.floats(c.shape, std::vector<float>(c.in.size(), 9.0f));
    Shift(out, pool.floats(c.shape, c.in), c.shift, 0.0f);
    EXPECT_EQ(values(out), c.out) << c.shape << " by " << c.shift;

    Tensor grad = pool.floats(c.shape, std::vector<float>(c.in.size(), 1.0f));
    ShiftGrad(grad, pool.floats(c.shape, c.in), c.shift);
    // The gradient started at ones, so the expected sums are one higher than the table's.
    std::vector<float> expected = c.gradOf;
    for(float& v : expected)
      v += 1.0f;
    EXPECT_EQ(values(grad), expected) << c.shape << " by " << c.shift;
  }
  ExactTensors pool;
  Tensor out = pool.zeros({3});
  Shift(out, pool.floats({3}, {1, 2, 3}), {2}, -5.0f);
  EXPECT_EQ(values(out), (std::vector<float>{-5, -5, 1}));
}

TEST(Shift, RefusesOperandsItWouldOverrun) {
  ExactTensors pool;
  // two holds half as many elements as four, so copying four elements from it would read past its
  // end.
  Tensor four = pool.zeros({4}), two = pool.zeros({2}), ints = pool.make({4}, Type::uint32);
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { Shift(four, two, {1}, 0.f); }, "Shift of shape shape=2 size=2 onto shape shape=4 size=4"},
      {[&] { ShiftGrad(four, two, {1}); }, "Shift of shape shape=2 size=2 onto shape shape=4 size=4"},
      {[&] { Shift(four, four, {0, 1}, 0.f); }, "Shift shape=0x1 size=0 has more axes than shape shape=4 size=4"},
      {[&] { ShiftGrad(four, ints, {1}); }, "Requested type (float32) and underlying type (uint32) do not match"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(testing_support::captureAbort(c.call).message, c.message);
  EXPECT_EQ(values(four), std::vector<float>(4, 0.f));
}

}  // namespace
}  // namespace valtren
