#include "tensors/cpu/add_row_scalars.h"

#include "tensors/cpu/tests/exact_tensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

using testing_support::ExactTensors;
using testing_support::randomFloats;
using testing_support::values;

TEST(AddRowScalars, AddsEachRowsScalarAtAwkwardWidths) {
  std::mt19937 gen(5);
  // rows and widths: 1, below, at and past the four lanes, and a vocabulary-like width.
  const std::vector<std::pair<Shape, Shape>> cases = {
      {{1, 1}, {1, 1}},          {{3, 1}, {3, 1}},          {{2, 3}, {2, 1}},
      {{4, 1, 1, 4}, {4, 1, 1, 1}}, {{4, 1, 2, 5}, {4, 1, 2, 1}}, {{2, 1, 3, 17}, {2, 1, 3, 1}},
      {{4, 1, 1, 1001}, {4, 1, 1, 1}},
  };
  for(const auto& c : cases) {
    ExactTensors pool;
    auto x = randomFloats(static_cast<std::size_t>(c.first.elements()), gen, -30.f, 0.f);
    auto a = randomFloats(static_cast<std::size_t>(c.second.elements()), gen, -30.f, 0.f);
    // Scores the search suppressed and a lost value travel through the sum unchanged in kind.
    x[0] = -std::numeric_limits<float>::infinity();
    if(x.size() > 2)
      x[2] = std::nanf("");
    Tensor out = pool.zeros(c.first);
    cpu::AddRowScalars(out, pool.floats(c.first, x), pool.floats(c.second, a));
    auto got = values(out);
    const std::size_t width = static_cast<std::size_t>(c.first[-1]);
    for(std::size_t i = 0; i < x.size(); ++i) {
      float expected = x[i] + a[i / width];
      if(std::isnan(expected))
        EXPECT_TRUE(std::isnan(got[i])) << c.first << " at " << i;
      else
        EXPECT_EQ(got[i], expected) << c.first << " at " << i;
    }
  }
}

TEST(AddRowScalars, RecognisesOnlyAPerRowScalar) {
  struct Case {
    Shape out, rows, scalars;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{4, 1, 2, 8}, {4, 1, 2, 8}, {4, 1, 2, 1}, true},
      {{3, 1}, {3, 1}, {3, 1}, true},
      {{4, 1, 2, 8}, {4, 1, 2, 8}, {1, 1, 1, 1}, false},  // one scalar for all rows
      {{4, 1, 2, 8}, {4, 1, 2, 8}, {4, 1, 1, 1}, false},  // shared across an inner axis
      {{4, 1, 2, 8}, {1, 1, 2, 8}, {4, 1, 2, 1}, false},  // rows broadcast too
      {{2, 8}, {2, 8}, {1, 2, 1}, false},                 // other rank
      {{2, 8}, {2, 8}, {2, 8}, false},                    // no broadcast at all
  };
  for(const auto& c : cases)
    EXPECT_EQ(cpu::isRowScalarSum(c.out, c.rows, c.scalars), c.expected) << c.out << " " << c.rows << " " << c.scalars;
}

}  // namespace
}  // namespace valtren
