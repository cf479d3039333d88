/*
 * Checks the kernels that pick elements by index, namely rows, columns, pasted rows and gathers
 * along an axis, together with their gradients. Each forward result is compared with an index
 * formula over plain vectors, and each gradient with a loop that adds the adjoint back to where
 * the value came from, starting from random contents so that overwriting instead of adding would
 * show. The remaining tests cover refusals: bad indices, order, shapes or index types must abort,
 * and for bad values the target must keep its contents. Zero-width tensors are covered last.
 */
#include "tensors/cpu/select.h"

#include "tensors/cpu/gather_blocks.h"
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

// The distribution includes its upper bound, hence limit - 1. limit must be at least 1: with 0 the
// unsigned subtraction wraps to 4294967295.
std::vector<std::uint32_t> randomIndices(std::size_t n, std::uint32_t limit, std::mt19937& gen) {
  std::uniform_int_distribution<std::uint32_t> dist(0, limit - 1);
  std::vector<std::uint32_t> v(n);
  for(auto& i : v)
    i = dist(gen);
  return v;
}

TEST(Rows, SelectsRowsAndScatterAddsTheGradient) {
  std::mt19937 gen(31);
  for(int cols : {1, 3, 4, 7, 16}) {
    ExactTensors pool;
    const int rows = 5;
    std::vector<float> x = randomFloats(rows * cols, gen);
    // Row 2 is picked three times and row 4 twice, so their gradients must accumulate; row 3 is
    // never picked, so its gradient must keep its starting value.
    std::vector<std::uint32_t> idx = {2, 0, 4, 2, 2, 1, 4};
    const int n = int(idx.size());
    Tensor in = pool.floats({rows, cols}, x), out = pool.zeros({n, cols}), indices = pool.indices({n}, idx);
    Rows(out, in, indices);
    std::vector<float> got = values(out);
    for(int j = 0; j < n; ++j)
      for(int k = 0; k < cols; ++k)
        ASSERT_EQ(got[j * cols + k], x[idx[j] * cols + k]) << cols;

    // Repeated indices accumulate in index order onto what grad held.
    std::vector<float> adj = randomFloats(n * cols, gen), start = randomFloats(rows * cols, gen);
    Tensor grad = pool.floats({rows, cols}, start);
    RowsGrad(grad, pool.floats({n, cols}, adj), indices);
    // The loop adds in the same index order as the kernel has to, because float sums depend on the
    // order and the comparison is exact.
    std::vector<float> expected = start;
    for(int j = 0; j < n; ++j)
      for(int k = 0; k < cols; ++k)
        expected[idx[j] * cols + k] += adj[j * cols + k];
    ASSERT_EQ(values(grad), expected) << cols;
  }
}

// Rows put back in place: each at its row, zeros elsewhere whatever out held; the gradient takes
// each row from where it went. Rows out of order (or twice), out of range, or rows that do not fit
// are refused before anything is written.
TEST(PasteRows, PutsRowsInPlaceOverZerosAndTakesTheGradientBack) {
  std::mt19937 gen(37);
  for(int cols : {1, 3, 8, 17}) {
    ExactTensors pool;
    const int rows = 6;
    const std::vector<std::uint32_t> idx = {0, 2, 4, 5};
    const int n = int(idx.size());
    const std::vector<float> x = randomFloats(std::size_t(n) * cols, gen);
    // Filled with sevens so that rows 1 and 3, which no index names, show whether the kernel
    // really writes zeros there.
    Tensor out = pool.floats({rows, cols}, std::vector<float>(std::size_t(rows) * cols, 7.0f));
    Tensor indices = pool.indices({n}, idx);
    cpu::PasteRows(out, pool.floats({n, cols}, x), indices);
    std::vector<float> expected(std::size_t(rows) * cols, 0.0f);
    for(int j = 0; j < n; ++j)
      for(int k = 0; k < cols; ++k)
        expected[idx[j] * cols + k] = x[std::size_t(j) * cols + k];
    ASSERT_EQ(values(out), expected) << cols;

    const std::vector<float> adj = randomFloats(std::size_t(rows) * cols, gen),
                             start = randomFloats(std::size_t(n) * cols, gen);
    Tensor grad = pool.floats({n, cols}, start);
    cpu::PasteRowsGrad(grad, pool.floats({rows, cols}, adj), indices);
    // The gradient has the shape of the pasted rows, n by cols. Adjoint values in rows 1 and 3
    // belong to the zeros and reach nothing.
    std::vector<float> expectedGrad = start;
    for(int j = 0; j < n; ++j)
      for(int k = 0; k < cols; ++k)
        expectedGrad[std::size_t(j) * cols + k] += adj[idx[j] * cols + k];
    ASSERT_EQ(values(grad), expectedGrad) << cols;
  }

  ExactTensors pool;
  // The fives must survive the four refused calls below, which all share this output.
  Tensor out = pool.floats({3, 2}, std::vector<float>(6, 5.0f)), two = pool.zeros({2, 2});
  // Equal neighbours are refused too, so the order must be strictly ascending and no row can be
  // pasted twice.
  EXPECT_EQ(captureAbort([&] {
              cpu::PasteRows(out, two, pool.indices({2}, {1, 1}));
            }).message,
            "Rows are pasted in ascending order, not row 1 after row 1");
  EXPECT_EQ(captureAbort([&] {
              cpu::PasteRows(out, two, pool.indices({2}, {2, 0}));
            }).message,
            "Rows are pasted in ascending order, not row 0 after row 2");
  // Index 0 is fine and ascending; the fault is found at the second index, yet row 0 of the output
  // must not have been written by then.
  EXPECT_EQ(captureAbort([&] {
              cpu::PasteRows(out, two, pool.indices({2}, {0, 3}));
            }).message,
            "Row index 3 is out of range for a dimension of 3");
  // The index is valid here, but one index cannot place the two rows of the input.
  EXPECT_EQ(captureAbort([&] { cpu::PasteRows(out, two, pool.indices({1}, {0})); }).message,
            "Cannot paste 1 rows of shape=2x2 size=4 into rows of shape=3x2 size=6");
  EXPECT_EQ(values(out), std::vector<float>(6, 5.0f));
}

TEST(Cols, SelectsColumnsAndScatterAddsTheGradient) {
  std::mt19937 gen(32);
  for(int cols : {1, 4, 5, 9}) {
    ExactTensors pool;
    const int rows = 3;
    std::vector<float> x = randomFloats(rows * cols, gen);
    std::vector<std::uint32_t> idx = randomIndices(6, cols, gen);
    // Copying an index guarantees a duplicate at all widths, where random draws from nine columns
    // might give none.
    idx[1] = idx[4];  // a repeated column
    const int n = int(idx.size());
    Tensor indices = pool.indices({n}, idx), out = pool.zeros({rows, n});
    Cols(out, pool.floats({rows, cols}, x), indices);
    std::vector<float> got = values(out);
    for(int q = 0; q < rows; ++q)
      for(int i = 0; i < n; ++i)
        ASSERT_EQ(got[q * n + i], x[q * cols + idx[i]]);

    std::vector<float> adj = randomFloats(rows * n, gen), start = randomFloats(rows * cols, gen);
    Tensor grad = pool.floats({rows, cols}, start);
    ColsGrad(grad, pool.floats({rows, n}, adj), indices);
    // Output column i of row q came from column idx[i], so a column picked twice receives two
    // additions in each row.
    std::vector<float> expected = start;
    for(int q = 0; q < rows; ++q)
      for(int i = 0; i < n; ++i)
        expected[q * cols + idx[i]] += adj[q * n + i];
    ASSERT_EQ(values(grad), expected);
  }
}

// out at p = in at p with p[axis] = indices at p (indices broadcast onto out), by coordinates.
std::vector<float> referenceGather(const Shape& outShape, const std::vector<float>& x, const Shape& inShape,
                                   const std::vector<std::uint32_t>& idx, const Shape& idxShape, int axis) {
  std::vector<float> y(elementsOf(outShape));
  std::vector<int> p;
  for(int k = 0; k < int(y.size()); ++k) {
    outShape.coordinates(k, p);
    int at = 0, from = 0;
    for(int d = 0; d < int(p.size()); ++d)
      at += (idxShape[d] == 1 ? 0 : p[d]) * idxShape.stride(d);
    // The index has to be looked up before this line, since that lookup needs the output's own
    // coordinate on the axis, which is replaced here by the input's.
    p[axis] = int(idx[at]);
    for(int d = 0; d < int(p.size()); ++d)
      from += p[d] * inShape.stride(d);
    y[k] = x[from];
  }
  return y;
}

// The output shape is not stored, as the test derives it from in, indices and axis.
struct GatherCase {
  Shape in;
  Shape indices;
  int axis;
  bool blocks;  // whether the block copy applies
};

TEST(Gather, BlockAndElementPathsMatchTheIndexFormula) {
  const GatherCase cases[] = {
      {{5, 3}, {4, 1}, 0, true},               // row lookup: blocks of 3
      {{2, 4}, {2, 2}, 1, true},               // last axis: blocks of one element
      {{3, 7, 5}, {1, 4, 1}, 1, true},         // one index row serves every leading position
      {{3, 7, 5}, {3, 4, 1}, 1, true},         // blocks, indices per leading position
      {{3, 4}, {2, 4}, 0, false},              // indices vary after the axis: element by element
      {{2, 3, 4, 5}, {2, 3, 2, 5}, 2, false},  // four dimensions, element by element
      {{2, 3, 4, 5}, {2, 3, 4, 1}, 3, true},   // four dimensions, last axis
      {{1}, {1}, 0, true},
      {{6}, {9}, 0, true},
  };
  std::mt19937 gen(33);
  for(const GatherCase& c : cases) {
    ExactTensors pool;
    // The output takes its length on the axis from the indices; other axes where the indices have
    // length 1 are widened to the input's length. Input {3, 7, 5} with indices {1, 4, 1} on axis 1
    // gives {3, 4, 5}.
    Shape outShape = c.indices;
    for(int d = 0; d < int(outShape.size()); ++d)
      if(d != c.axis && outShape[d] == 1)
        outShape.set(d, c.in[d]);
    std::vector<float> x = randomFloats(elementsOf(c.in), gen);
    // Drawing below the axis length of the input keeps each index valid for Gather.
    std::vector<std::uint32_t> idx = randomIndices(elementsOf(c.indices), c.in[c.axis], gen);
    Tensor in = pool.floats(c.in, x), indices = pool.indices(c.indices, idx), out = pool.zeros(outShape);
    int blockLength = 0;
    // In four dimensions the axis moves by the number of axes added in front: axis 0 of a
    // two-dimensional shape becomes 0 + 4 - 2 = 2. Asserting the answer makes sure the table
    // exercises both paths rather than one of them by accident.
    EXPECT_EQ(cpu::gatherBlocksApply(functional::ConstantShape<4>(outShape), functional::ConstantShape<4>(c.in),
                                     functional::ConstantShape<4>(c.indices), c.axis + 4 - int(outShape.size()),
                                     blockLength),
              c.blocks)
        << c.in << " " << c.indices << " axis " << c.axis;
    Gather(out, in, indices, c.axis);
    ASSERT_EQ(values(out), referenceGather(outShape, x, c.in, idx, c.indices, c.axis))
        << c.in << " " << c.indices << " axis " << c.axis;

    // The gradient adds every out position back onto the input position it came from.
    std::vector<float> adj = randomFloats(elementsOf(outShape), gen), start = randomFloats(elementsOf(c.in), gen);
    Tensor grad = pool.floats(c.in, start);
    GatherGrad(grad, pool.floats(outShape, adj), indices, c.axis);
    std::vector<float> expected = start;
    std::vector<int> p;
    for(int k = 0; k < int(adj.size()); ++k) {
      outShape.coordinates(k, p);
      // Same two-step lookup as in referenceGather, with the direction reversed: the adjoint at k
      // is added to the input position the value was read from.
      int at = 0, to = 0;
      for(int d = 0; d < int(p.size()); ++d)
        at += (c.indices[d] == 1 ? 0 : p[d]) * c.indices.stride(d);
      p[c.axis] = int(idx[at]);
      for(int d = 0; d < int(p.size()); ++d)
        to += p[d] * c.in.stride(d);
      expected[to] += adj[k];
    }
    ASSERT_EQ(values(grad), expected) << c.in << " " << c.indices << " axis " << c.axis;
  }
}

TEST(Gather, KnownRowLookup) {
  ExactTensors pool;
  Tensor in = pool.floats({5, 3}, {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42});
  Tensor out = pool.zeros({4, 3});
  Gather(out, in, pool.indices({4, 1}, {4, 0, 0, 2}), 0);
  // Hand-written numbers check the result without referenceGather, which could share a misreading
  // of the axis with the kernel. Row r of the input starts at 10 * r, so the tens digit shows
  // which row was taken.
  EXPECT_EQ(values(out), (std::vector<float>{40, 41, 42, 0, 1, 2, 0, 1, 2, 20, 21, 22}));
}

// Token ids come from outside: an index beyond the selected dimension stops the call before any write.
TEST(Selection, OutOfRangeIndicesAbortBeforeWriting) {
  ExactTensors pool;
  Tensor matrix = pool.floats({3, 4}, std::vector<float>(12, 1.0f));
  Tensor target = pool.floats({3, 4}, std::vector<float>(12, 5.0f));
  Tensor adj = pool.floats({3, 4}, std::vector<float>(12, 1.0f));
  // Valid indices precede the bad ones, so a check made during the copy would leave part of the
  // target changed.
  Tensor rowsBad = pool.indices({3}, {0, 3, 1}), colsBad = pool.indices({2}, {1, 4});
  // 0xFFFFFFFF turns into -1 when converted to a signed int and would then pass a test against the
  // upper bound alone; the message must show it as 4294967295.
  Tensor gatherBad = pool.indices({3, 1}, {0, 1, 3}), gatherHuge = pool.indices({3, 4}, std::vector<std::uint32_t>(12, 0xFFFFFFFFu));
  struct Case {
    const char* name;
    // The lambdas hold the tensors by reference and run later, inside captureAbort, so those
    // tensors must outlive the table.
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"Rows", [&] { Rows(target, matrix, rowsBad); }, "Row index 3 is out of range for a dimension of 3"},
      {"RowsGrad", [&] { RowsGrad(target, adj, rowsBad); }, "Row index 3 is out of range for a dimension of 3"},
      {"Cols", [&] { Cols(target, matrix, colsBad); }, "Column index 4 is out of range for a dimension of 4"},
      {"ColsGrad", [&] { ColsGrad(target, adj, colsBad); }, "Column index 4 is out of range for a dimension of 4"},
      {"Gather", [&] { Gather(target, matrix, gatherBad, 0); }, "Gather index 3 is out of range for a dimension of 3"},
      {"Gather last axis", [&] { Gather(target, matrix, gatherHuge, 1); },
       "Gather index 4294967295 is out of range for a dimension of 4"},
      {"GatherGrad", [&] { GatherGrad(target, adj, gatherBad, 0); },
       "Gather index 3 is out of range for a dimension of 3"},
  };
  for(const Case& c : cases) {
    EXPECT_EQ(captureAbort(c.call).message, c.message) << c.name;
    // The target is shared by all cases and checked after each one, so a stray write is reported
    // under the name of the call that made it.
    EXPECT_EQ(values(target), std::vector<float>(12, 5.0f)) << c.name;
  }
}

TEST(Selection, IndicesMustBeUnsigned32) {
  ExactTensors pool;
  // 0 and 1 would be valid as numbers; the element type is what must be refused.
  Tensor m = pool.zeros({3, 4}), floatIndices = pool.floats({2}, {0, 1});
  const std::string expected = "Requested type (uint32) and underlying type (float32) do not match";
  EXPECT_EQ(captureAbort([&] { Rows(m, m, floatIndices); }).message, expected);
  EXPECT_EQ(captureAbort([&] { ColsGrad(m, m, floatIndices); }).message, expected);
  EXPECT_EQ(captureAbort([&] { Gather(m, m, floatIndices, 1); }).message, expected);
}

TEST(Selection, EmptyRowsSelectNothing) {
  ExactTensors pool;
  // Three rows of width 0 hold no elements, yet the row count still bounds the indices: 2 is
  // accepted here, and 3 is refused below although there would be nothing to copy.
  Tensor in = pool.zeros({3, 0}), out = pool.zeros({2, 0}), indices = pool.indices({2}, {2, 0});
  Rows(out, in, indices);
  RowsGrad(in, out, indices);
  EXPECT_EQ(captureAbort([&] { Rows(out, in, pool.indices({2}, {3, 0})); }).message,
            "Row index 3 is out of range for a dimension of 3");
}

}  // namespace
}  // namespace valtren
