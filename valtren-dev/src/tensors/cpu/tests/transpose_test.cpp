/*
 * Compares Transpose and TransposeGrad with a plain coordinate-by-coordinate reference, over
 * permutations of one to four axes and shapes that include unit and empty axes. Most tests go
 * through expectTransposeMatches, which fills a random input, derives the expected output and
 * checks both operators on it. The remaining tests call single kernels directly or compare the
 * abort messages for axes, shapes and types that do not fit. Random inputs come from fixed seeds,
 * so a failure repeats.
 */
#include "tensors/cpu/transpose.h"

#include "tensors/cpu/tests/exact_tensors.h"
#include "tensors/tensor_operators.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::elementsOf;
using testing_support::ExactTensors;
using testing_support::randomFloats;
using testing_support::values;

// Output axis i takes the length of input axis axes[i]: {2, 3, 4, 5} with axes {0, 2, 1, 3}
// becomes {2, 4, 3, 5}.
Shape permuted(const Shape& in, const std::vector<int>& axes) {
  Shape out = in;
  for(int i = 0; i < int(axes.size()); ++i)
    out.set(i, in[axes[i]]);
  return out;
}

// out at o = in at p with p[axes[i]] = o[i].
std::vector<float> referenceTranspose(const std::vector<float>& x, const Shape& in, const std::vector<int>& axes) {
  const Shape out = permuted(in, axes);
  std::vector<float> y(x.size());
  std::vector<int> o, p(in.size());
  for(int k = 0; k < int(y.size()); ++k) {
    out.coordinates(k, o);
    for(int i = 0; i < int(axes.size()); ++i)
      p[axes[i]] = o[i];
    // For {2, 3} with axes {1, 0} the output is {3, 2}: k = 1 has o = (0, 1), so p = (1, 0) and
    // from = 1 * 3 + 0 = 3, giving y[1] = x[3].
    int from = 0;
    for(int d = 0; d < int(p.size()); ++d)
      from += p[d] * in.stride(d);
    y[k] = x[from];
  }
  return y;
}

void expectTransposeMatches(const Shape& inShape, const std::vector<int>& axes, std::mt19937& gen) {
  ExactTensors pool;
  std::vector<float> x = randomFloats(elementsOf(inShape), gen);
  const Shape outShape = permuted(inShape, axes);
  Tensor in = pool.floats(inShape, x), out = pool.zeros(outShape);
  Transpose(out, in, axes);
  const std::vector<float> expected = referenceTranspose(x, inShape, axes);
  // Exact equality holds because a transpose only moves floats and does no arithmetic on them.
  ASSERT_EQ(values(out), expected) << inShape << " axes " << ::testing::PrintToString(axes);

  // The gradient kernels add the same permutation onto what grad held.
  std::vector<float> start = randomFloats(x.size(), gen);
  // grad has the permuted shape and in the original one, so the same axes serve both calls.
  // Starting from random values tells adding apart from overwriting.
  Tensor grad = pool.floats(outShape, start);
  TransposeGrad(grad, in, axes);
  std::vector<float> sum(start.size());
  // One float addition per element, so the sums can be compared exactly as well.
  for(std::size_t i = 0; i < sum.size(); ++i)
    sum[i] = start[i] + expected[i];
  ASSERT_EQ(values(grad), sum) << inShape << " axes " << ::testing::PrintToString(axes);
}

TEST(Transpose, EveryPermutationOfFourAxes) {
  std::mt19937 gen(41);
  // The axes must start in ascending order: next_permutation returns false once it wraps around to
  // that order, so the loop visits all 24 permutations. Four different lengths make a mix-up of
  // axes show in the shape.
  std::vector<int> axes = {0, 1, 2, 3};
  do
    expectTransposeMatches({2, 3, 4, 5}, axes, gen);
  while(std::next_permutation(axes.begin(), axes.end()));
}

TEST(Transpose, HeadSwapOnAttentionShapes) {
  std::mt19937 gen(42);
  // Between them the shapes put a length of one at each of the four positions.
  for(const Shape& s : {Shape{1, 2, 3, 4}, Shape{3, 8, 5, 1}, Shape{2, 1, 7, 3}, Shape{1, 4, 1, 16}})
    expectTransposeMatches(s, {0, 2, 1, 3}, gen);
}

TEST(Transpose, TwoAndThreeAxes) {
  std::mt19937 gen(43);
  // Tiled when both sides are multiples of 16, element by element otherwise.
  for(const Shape& s : {Shape{16, 16}, Shape{16, 32}, Shape{48, 32}, Shape{16, 20}, Shape{3, 5}, Shape{1, 7},
                        Shape{0, 16}})
    expectTransposeMatches(s, {1, 0}, gen);
  std::vector<int> axes = {0, 1, 2};
  do
    expectTransposeMatches({2, 3, 5}, axes, gen);
  while(std::next_permutation(axes.begin(), axes.end()));
  // A single axis leaves only the identity, a plain copy.
  expectTransposeMatches({6}, {0}, gen);
}

TEST(Transpose, TiledKernelAlone) {
  std::mt19937 gen(44);
  ExactTensors pool;
  std::vector<float> x = randomFloats(32 * 64, gen);
  // Both sides are multiples of 16, as the tiled kernel needs, and they differ, so swapped row and
  // column counts would show.
  Tensor in = pool.floats({32, 64}, x), out = pool.zeros({64, 32});
  cpu::Transpose10(out, in);
  EXPECT_EQ(values(out), referenceTranspose(x, {32, 64}, {1, 0}));
}

TEST(Transpose, RefusesAxesAndOutputsThatDoNotMatch) {
  ExactTensors pool;
  Tensor in = pool.zeros({2, 3, 4}), out = pool.zeros({4, 3, 2}), small = pool.zeros({2, 3});
  // A null message marks a call that must go through. Axes {0, 1, 2} are a valid permutation but
  // give {2, 3, 4} and not out's {4, 3, 2}; {2, 2, 0} repeats an axis and {3, 1, 0} names one that
  // in lacks. Fewer axes than dimensions permute the trailing ones, so {1, 0} turns {2, 3, 4} into
  // {2, 4, 3}.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { Transpose(out, in, {2, 1, 0}); }, nullptr},
      {[&] { Transpose(out, in, {0, 1, 2}); },
       "Axes 0, 1, 2 do not permute shape shape=2x3x4 size=24 into shape shape=4x3x2 size=24"},
      {[&] { Transpose(out, in, {2, 2, 0}); },
       "Axes 2, 2, 0 do not permute shape shape=2x3x4 size=24 into shape shape=4x3x2 size=24"},
      {[&] { Transpose(out, in, {3, 1, 0}); },
       "Axes 3, 1, 0 do not permute shape shape=2x3x4 size=24 into shape shape=4x3x2 size=24"},
      {[&] { Transpose(small, in, {1, 0}); },
       "Axes 1, 0 do not permute shape shape=2x3x4 size=24 into shape shape=2x3 size=6"},
      {[&] { TransposeGrad(in, small, {1, 0}); },
       "Axes 1, 0 do not permute shape shape=2x3 size=6 into shape shape=2x3x4 size=24"},
      {[&] { Transpose(pool.zeros({2, 4, 3}), in, {1, 0}); }, nullptr},  // the last two axes
      {[&] { Transpose(out, pool.make({2, 3, 4}, Type::uint32), {2, 1, 0}); },
       "Requested type (float32) and underlying type (uint32) do not match"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(captureAbort(c.call).message, c.message ? c.message : "(no abort)");
}

TEST(Transpose, RowCopyKernelWantsFourAxes) {
  ExactTensors pool;
  Tensor t = pool.zeros({2, 3, 4});
  // The axes permute three dimensions properly, so it is the number of dimensions that stops this
  // direct call.
  EXPECT_EQ(captureAbort([&] { cpu::TransposeFirst3In4(t, t, {1, 0, 2}); }).message,
            "This function handles only 4D arrays.");
}

}  // namespace
}  // namespace valtren
