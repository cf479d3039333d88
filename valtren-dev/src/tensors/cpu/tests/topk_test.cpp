/*
 * Runs cpu::TopK over a table of small inputs and compares values and column positions exactly,
 * ties included. Two further tests cover the calls that have nothing to select, where outputs must
 * keep their old contents, and the calls that must abort, where the whole message is compared.
 * Each test takes its tensors from a pool of its own, and the k, axis and direction come from the
 * case tables.
 */
#include "tensors/cpu/topk.h"

#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::TensorPool;

struct TopKCase {
  Shape shape;
  std::vector<float> input;
  int k;
  bool descending;
  // Positions count columns within a row, not offsets into the input: for {2, 1, 3} with k = 1 the
  // second row is 0, 9, 8, so its entry is 1 and not 4.
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
};

TEST(TopK, SelectsPerRowWithTheHeapStepsTieOrder) {
  const std::vector<TopKCase> cases = {
      {{1, 4}, {0.2f, 0.7f, 0.7f, 0.1f}, 2, true, {2, 1}, {0.7f, 0.7f}},
      {{1, 4}, {0.2f, 0.7f, 0.7f, 0.1f}, 2, false, {3, 0}, {0.1f, 0.2f}},
      // The second row starts from the order the first one left (2, 1, 0, 3).
      {{2, 4}, {0.2f, 0.7f, 0.7f, 0.1f, 5, 5, 5, 5}, 2, true, {2, 1, 2, 1}, {0.7f, 0.7f, 5, 5}},
      {{4}, {1, 2, 3, 4}, 4, true, {3, 2, 1, 0}, {4, 3, 2, 1}},
      {{4}, {1, 2, 3, 4}, 4, false, {0, 1, 2, 3}, {1, 2, 3, 4}},
      {{2, 1, 3}, {3, -1, 2, 0, 9, 8}, 1, true, {0, 1}, {3, 9}},
      {{3, 1}, {4, 5, 6}, 1, false, {0, 0, 0}, {4, 5, 6}},
  };
  TensorPool pool;
  for(const auto& c : cases) {
    // Leading axes fold into rows: {2, 1, 3} has 6 elements over 3 columns, so 2 rows. The
    // division needs a last axis that is not empty, which every case in the table has.
    int rows = c.shape.elements() / c.shape.back();
    Tensor in = pool.of(Type::float32, c.shape, c.input);
    Tensor values = pool.make({rows, c.k}, Type::float32);
    Tensor indices = pool.make({rows, c.k}, Type::uint32);
    // The axis must be given as the last index counted from zero, since TopK does not accept -1
    // for it.
    cpu::TopK(values, indices, nullptr, in, c.k, static_cast<int>(c.shape.size()) - 1, c.descending);
    std::vector<std::uint32_t> gotIndices;
    std::vector<float> gotValues;
    indices->get(gotIndices);
    values->get(gotValues);
    EXPECT_EQ(gotIndices, c.indices) << c.shape.toString() << " k=" << c.k << " descending=" << c.descending;
    EXPECT_EQ(gotValues, c.values) << c.shape.toString() << " k=" << c.k;
  }
}

TEST(TopK, NothingToSelectWritesNothing) {
  TensorPool pool;
  // Two sevens act as a marker. With k = 0 the outputs need rows * 0 = 0 entries, so these pass
  // the size check for every shape below, and the call returns before it reaches the data.
  Tensor values = pool.of(Type::float32, {2}, std::vector<float>{7, 7});
  Tensor indices = pool.of(Type::uint32, {2}, std::vector<std::uint32_t>{7, 7});
  // k = 0, and a row of no columns (no division by an empty axis).
  for(Shape shape : {Shape{2, 3}, Shape{2, 0}, Shape{0, 3}}) {
    Tensor in = pool.make(shape, Type::float32);
    cpu::TopK(values, indices, nullptr, in, 0, 1, true);
  }
  std::vector<std::uint32_t> gotIndices;
  indices->get(gotIndices);
  EXPECT_EQ(gotIndices, (std::vector<std::uint32_t>{7, 7}));
}

TEST(TopK, RejectsWhatItCannotDo) {
  TensorPool pool;
  Tensor in = pool.of(Type::float32, {2, 3}, std::vector<float>(6, 1.f));
  // Four entries per row leave room even for the k = 4 case, so that one is stopped by the three
  // columns of the input and not by the output size.
  Tensor values = pool.make({2, 4}, Type::float32);
  Tensor indices = pool.make({2, 4}, Type::uint32);
  struct Case {
    Tensor in, indices;
    int k, axis;
    std::string message;
  };
  // Each case breaks one rule and keeps the others, because TopK reports the first check that
  // fails: axis, input type, index type, value type, then the range of k.
  const std::vector<Case> cases = {
      {in, indices, 1, 0, "Currently only works for last axis"},
      {in, indices, 1, -1, "Currently only works for last axis"},
      {pool.make({2, 3}, Type::int32), indices, 1, 1, "Input should have type float32"},
      {in, pool.make({2, 4}, Type::int32), 1, 1, "Output should be have type uint32"},
      {in, indices, 4, 1, "Cannot select more than 3 elements for axis 1"},
      {in, indices, -1, 1, "Cannot select a negative number (-1) of elements for axis 1"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(captureAbort([&] { cpu::TopK(values, c.indices, nullptr, c.in, c.k, c.axis, true); }).message,
              c.message);

  // Outputs too small for k values per row, or values of another type.
  Tensor small = pool.make({2, 1}, Type::float32), smallIndices = pool.make({2, 1}, Type::uint32);
  // Two rows of k = 2 need 4 entries and small holds 2. The message prints both shapes, whichever
  // output is short.
  EXPECT_EQ(captureAbort([&] { cpu::TopK(small, indices, nullptr, in, 2, 1, true); }).message,
            "Top-2 outputs shape=2x1 size=2 and shape=2x4 size=8 do not hold 2 rows of 2");
  EXPECT_EQ(captureAbort([&] { cpu::TopK(values, smallIndices, nullptr, in, 2, 1, false); }).message,
            "Top-2 outputs shape=2x4 size=8 and shape=2x1 size=2 do not hold 2 rows of 2");
  // A uint32 tensor passes as the index output, then fails as the value output before sizes are
  // looked at.
  EXPECT_EQ(captureAbort([&] { cpu::TopK(indices, indices, nullptr, in, 1, 1, true); }).message,
            "Output values should have type float32");
}

}  // namespace
}  // namespace valtren
