/*
 * Checks Concatenate and Split on small tensors with exact comparisons. Random inputs are joined
 * along each axis of a three-dimensional shape and compared with a position-by-position reference;
 * the joined tensor then goes through Split, which adds each slice onto its tensor. Hand-written
 * layouts cover the row, column and middle axes, and mismatched calls must abort with every tensor
 * unchanged.
 */
#include "tensors/cpu/concat.h"

#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tensor_operators.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::elementsOf;
using testing_support::ExactTensors;
using testing_support::randomFloats;
using testing_support::values;

// Position p of the joined tensor comes from the input whose range along the axis holds p[axis].
std::vector<float> referenceConcat(const std::vector<std::vector<float>>& xs, const std::vector<Shape>& shapes,
                                   const Shape& out, int axis) {
  std::vector<float> y(elementsOf(out));
  std::vector<int> p;
  for(int k = 0; k < int(y.size()); ++k) {
    out.coordinates(k, p);
    int t = 0;
    // Each pass skips one input. With sizes 1, 3, 2 along the axis, position 4 becomes 3 in the
    // second input, then 0 in the third. Nothing bounds t, so the output's extent must not exceed
    // the sum of the inputs' extents.
    while(p[axis] >= shapes[t][axis]) {
      p[axis] -= shapes[t][axis];
      ++t;
    }
    int from = 0;
    // The coordinates are now local to input t, so that input's own strides give the flat offset.
    for(int d = 0; d < int(p.size()); ++d)
      from += p[d] * shapes[t].stride(d);
    y[k] = xs[t][from];
  }
  return y;
}

TEST(Concatenate, AlongEveryAxisAndSplitAddsBack) {
  std::mt19937 gen(51);
  const Shape base{2, 3, 4};
  for(int axis = 0; axis < 3; ++axis) {
    ExactTensors pool;
    std::vector<Shape> shapes;
    for(int size : {1, 3, 2}) {
      Shape s = base;
      s.set(axis, size);
      shapes.push_back(s);
    }
    Shape outShape = base;
    // 6 is the sum of the sizes 1, 3 and 2 above; change them together.
    outShape.set(axis, 6);

    std::vector<std::vector<float>> xs;
    std::vector<Tensor> inputs;
    for(const Shape& s : shapes) {
      xs.push_back(randomFloats(elementsOf(s), gen));
      inputs.push_back(pool.floats(s, xs.back()));
    }
    Tensor out = pool.zeros(outShape);
    Concatenate(out, inputs, axis);
    const std::vector<float> joined = referenceConcat(xs, shapes, outShape, axis);
    ASSERT_EQ(values(out), joined) << "axis " << axis;

    // Split hands every slice back to its tensor, added to what it held.
    std::vector<std::vector<float>> starts;
    std::vector<Tensor> grads;
    for(const Shape& s : shapes) {
      // Nonzero starting values tell adding apart from overwriting.
      starts.push_back(randomFloats(elementsOf(s), gen));
      grads.push_back(pool.floats(s, starts.back()));
    }
    Split(grads, out, axis);
    for(std::size_t t = 0; t < grads.size(); ++t) {
      std::vector<float> expected = starts[t];
      // One float addition per element is repeated here in the same precision, which is why the
      // comparison can be exact.
      for(std::size_t i = 0; i < expected.size(); ++i)
        expected[i] += xs[t][i];
      ASSERT_EQ(values(grads[t]), expected) << "axis " << axis << " tensor " << t;
    }
  }
}

TEST(Concatenate, KnownLayouts) {
  ExactTensors pool;
  Tensor out = pool.zeros({2, 3});
  // Columns interleave row by row: 1, 2 from the first input and 3 from the second, then 4, 5 and
  // 6.
  Concatenate(out, {pool.floats({2, 2}, {1, 2, 4, 5}), pool.floats({2, 1}, {3, 6})}, 1);
  EXPECT_EQ(values(out), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  Tensor rows = pool.zeros({3, 2});
  // Along the first axis the inputs simply follow one another in memory.
  Concatenate(rows, {pool.floats({1, 2}, {1, 2}), pool.floats({2, 2}, {3, 4, 5, 6})}, 0);
  EXPECT_EQ(values(rows), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // An input without columns contributes nothing.
  Tensor wide = pool.zeros({2, 2});
  Concatenate(wide, {pool.zeros({2, 0}), pool.floats({2, 2}, {7, 8, 9, 10})}, 1);
  EXPECT_EQ(values(wide), (std::vector<float>{7, 8, 9, 10}));
}

// A call that cannot complete changes nothing: every list tensor is checked before the first move.
TEST(Concatenate, MismatchedShapesAbortBeforeWriting) {
  ExactTensors pool;
  Tensor out = pool.floats({2, 4}, std::vector<float>(8, 9.0f));
  Tensor good = pool.floats({2, 3}, std::vector<float>(6, 1.0f));
  // In both column lists the first tensor fits and only the second is wrong, so a check made while
  // moving data would already have added 9s to the first.
  std::vector<Tensor> grads = {pool.zeros({2, 3}), pool.zeros({3, 1})};
  std::vector<Tensor> tooWide = {pool.zeros({2, 3}), pool.zeros({2, 2})};
  // Along axis 0 the message counts values: 4 + 8 = 12 against the 8 of out.
  std::vector<Tensor> tooLarge = {pool.zeros({1, 4}), pool.zeros({2, 4})};
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"rows differ", [&] { Concatenate(out, {good, pool.zeros({3, 1})}, 1); }, "First dimension must be equal"},
      {"columns overflow", [&] { Concatenate(out, {good, pool.zeros({2, 2})}, 1); },
       "Columns of 5 in total do not match a width of 4"},
      {"blocks overflow", [&] { Concatenate(out, {good, pool.zeros({1, 3})}, 0); },
       "Tensors of 9 values in total do not match a tensor of 8 values"},
      {"split rows differ", [&] { Split(grads, out, 1); }, "First dimension must be equal"},
      {"split columns overflow", [&] { Split(tooWide, out, 1); },
       "Columns of 5 in total do not match a width of 4"},
      {"split blocks overflow", [&] { Split(tooLarge, out, 0); },
       "Tensors of 12 values in total do not match a tensor of 8 values"},
  };
  for(const Case& c : cases) {
    EXPECT_EQ(captureAbort(c.call).message, c.message) << c.name;
    EXPECT_EQ(values(out), std::vector<float>(8, 9.0f)) << c.name;
    // The lists are inspected after every case, so a write to a tensor from another case's list
    // would show too.
    for(const std::vector<Tensor>* list : {&grads, &tooWide, &tooLarge})
      for(const Tensor& t : *list)
        EXPECT_EQ(values(t), std::vector<float>(t->size(), 0.0f)) << c.name;
  }
}

TEST(Concatenate, ThreeDimensionsAlongTheMiddleAxis) {
  ExactTensors pool;
  std::vector<float> a(24), b(8);
  for(int i = 0; i < 24; ++i)
    a[i] = float(i);
  for(int i = 0; i < 8; ++i)
    b[i] = float(100 + i);
  Tensor out = pool.zeros({2, 4, 4});
  Concatenate(out, {pool.floats({2, 3, 4}, a), pool.floats({2, 1, 4}, b)}, 1);
  std::vector<float> expected;
  // Each of the two outer steps takes 3 * 4 = 12 values from a, then 1 * 4 from b: the output
  // begins 0 to 11, 100 to 103, then goes on with 12.
  for(int step = 0; step < 2; ++step) {
    expected.insert(expected.end(), a.begin() + 12 * step, a.begin() + 12 * step + 12);
    expected.insert(expected.end(), b.begin() + 4 * step, b.begin() + 4 * step + 4);
  }
  EXPECT_EQ(values(out), expected);
}

}  // namespace
}  // namespace valtren
