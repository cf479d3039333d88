// Aggregation: the three paths and their orders of accumulation, the reductions, broadcasting and
// its refusals, against plain loops written here.

#include "tensors/cpu/aggregate.h"

#include "tensors/cpu/tests/float_pool_fixture.h"
#include "tensors/tests/abort_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

using Handle = ::valtren::Tensor;
using namespace functional;
using testing_support::captureAbort;

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();
// A finite start for the max and min folds; the cases with infinite input in Reductions depend on
// it not being inf.
const float largest = std::numeric_limits<float>::max();

// Supplies inputs whose sums reveal the order of additions. The generator has a constant seed and
// belongs to the fixture object, so each test draws the same values whichever tests ran before it.
class Aggregation : public testing_support::FloatPoolFixture {
protected:
  Handle random(const Shape& shape) {
    std::vector<float> v(shape.elements());
    // Mixed magnitudes, so that a different order of additions rounds differently.
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    // Scales by 2^-8 to 2^8, so the magnitudes stay below 256 and no product in these tests comes
    // near overflow.
    std::uniform_int_distribution<int> exponent(-8, 8);
    for(float& x : v)
      x = std::ldexp(mantissa(rng_), exponent(rng_));
    return make(shape, v);
  }
  std::mt19937 rng_{5};
};

using Values = const std::vector<float>&;

// Right-aligns a shape on four axes with leading ones, as broadcasting does: 3x5 becomes {1, 1, 3,
// 5}. A shape of more than four axes would index before the start of the vector.
std::vector<int> padded(const Shape& s) {
  std::vector<int> d(4, 1);
  for(std::size_t k = 0; k < s.size(); ++k)
    d[4 - s.size() + k] = s.dims()[k];
  return d;
}
// Row-major index of the full coordinates c in a tensor of shape dims. An axis of length 1
// contributes 0 whatever its coordinate, which is the broadcast: for c = {0, 0, 2, 3}, dims {1, 1,
// 1, 5} give 3 and dims {1, 1, 3, 1} give 2.
int indexAt(const std::vector<int>& dims, const int* c) {
  int index = 0;
  for(int k = 0; k < 4; ++k)
    index = index * dims[k] + (dims[k] == 1 ? 0 : c[k]);
  return index;
}

// The orders written out: a row is one left-to-right fold; a box fold keeps one accumulator per
// axis; the direct path gives each output element one value.
std::vector<float> referenceAggregate(const Shape& outShape,
                                      std::vector<float> out,
                                      const std::vector<Shape>& inShapes,
                                      const std::vector<std::vector<float>>& ins,
                                      const std::function<float(Values)>& f,
                                      const std::function<float(float, float)>& agg,
                                      float init,
                                      float scale) {
  // The output takes part in the broadcast, so full can be larger than what the inputs alone span,
  // and comparing it with outShape selects the path.
  std::vector<Shape> all = {outShape};
  all.insert(all.end(), inShapes.begin(), inShapes.end());
  Shape full = Shape::broadcast(all);
  std::vector<int> F = padded(full), O = padded(outShape);
  // Evaluates the functor at one coordinate of the full shape, reading each input through its own
  // padded shape.
  auto valueAt = [&](const int* c) {
    std::vector<float> v;
    for(std::size_t t = 0; t < ins.size(); ++t)
      v.push_back(ins[t][indexAt(padded(inShapes[t]), c)]);
    return f(v);
  };
  // Row path: the last axis is folded away, as for 3x7 into 3x1. It is tested first, because such
  // an output also differs from full and would otherwise fall into the box fold, which rounds
  // differently when several rows meet in one element.
  if(full.back() != 1 && outShape.back() == 1) {
    for(int a = 0; a < F[0]; ++a)
      for(int b = 0; b < F[1]; ++b)
        for(int c = 0; c < F[2]; ++c) {
          float acc = init;
          for(int j = 0; j < F[3]; ++j) {
            int p[4] = {a, b, c, j};
            acc = agg(acc, valueAt(p));
          }
          int p[4] = {a, b, c, 0};
          // Rows that share an output element are merged one after another, each already scaled:
          // 3x9 into 1x1 updates the single element three times. Scaling the finished row once,
          // not every value, is part of the expected rounding.
          int o = indexAt(O, p);
          out[o] = agg(out[o], acc * scale);
        }
  } else if(outShape != full) {
    // Generic path: the shapes differ, but the last axis is not the one being folded, or has
    // length 1 throughout.
    int n = outShape.elements();
    for(int j = 0; j < n; ++j) {
      // Splits the flat index into output coordinates. With O = {1, 3, 1, 2}, j = 5 gives {0, 2,
      // 0, 1}.
      int c[4] = {j / (O[3] * O[2] * O[1]) % O[0], j / (O[3] * O[2]) % O[1], j / O[3] % O[2], j % O[3]};
      // Shapes can differ while all element counts agree, as 6 and 1x6 do. Then element j of each
      // input belongs to element j of the output and no fold, hence no init, is involved. One
      // smaller input, such as 1x1, sends the case to the box fold.
      bool same = n == full.elements();
      for(const Shape& s : inShapes)
        same = same && s.elements() == n;
      float r;
      if(same) {
        std::vector<float> v;
        for(const auto& in : ins)
          v.push_back(in[j]);
        r = f(v);
      } else {
        // How many full coordinates collapse onto one output element along each axis: 4x5 into 1x5
        // gives {1, 1, 4, 1}. Broadcasting leaves O[k] equal to F[k] or 1, so the division is
        // exact.
        int box[4];
        for(int k = 0; k < 4; ++k)
          box[k] = F[k] / O[k];
        // Every level starts its own accumulator at init and finishes the inner axes before adding
        // them to the outer one. Along a kept axis the loop runs once with p[L] = c[L]; along a
        // folded one c[L] is 0 and i walks the whole axis.
        std::function<float(int, int*)> level = [&](int L, int* p) {
          float acc = init;
          for(int i = 0; i < box[L]; ++i) {
            p[L] = c[L] + i;
            acc = agg(acc, L == 3 ? valueAt(p) : level(L + 1, p));
          }
          return acc;
        };
        int p[4];
        r = level(0, p);
      }
      out[j] = agg(out[j], r * scale);
    }
  } else {
    // Direct path: the output already has the full shape, so each element takes a single scaled
    // value and init is not used.
    for(int k = 0; k < outShape.elements(); ++k) {
      int c[4] = {k / (O[3] * O[2] * O[1]) % O[0], k / (O[3] * O[2]) % O[1], k / O[3] % O[2], k % O[3]};
      out[k] = agg(out[k], valueAt(c) * scale);
    }
  }
  return out;
}

// Runs each functor over each shape case, with random contents in the output as well, so that
// accumulation onto existing values is checked along with the folds.
TEST_F(Aggregation, MatchesPlainLoopsOnEveryPath) {
  using H = const Handle&;
  // All functors share one four-handle signature so that the loop below can call them alike; those
  // with fewer inputs ignore the rest.
  struct Functor {
    std::string name;
    int inputs;
    std::function<void(H, H, H, H)> add;  // out, in1, in2, in3, scale 0.5
    std::function<float(Values)> f;
  };
  const Functor functors[] = {
      {"x", 1, [](H o, H a, H, H) { cpu::Add(_1, 0.5f, o, a); }, [](Values v) { return v[0]; }},
      {"a * b", 2, [](H o, H a, H b, H) { cpu::Add(_1 * _2, 0.5f, o, a, b); }, [](Values v) { return v[0] * v[1]; }},
      {"(-a * b) / (c * c)", 3, [](H o, H a, H b, H c) { cpu::Add((-_1 * _2) / (_3 * _3), 0.5f, o, a, b, c); },
       [](Values v) { return (-v[0] * v[1]) / (v[2] * v[2]); }},
  };
  // Output first; the inputs broadcast against it and against each other.
  const std::vector<std::vector<Shape>> cases = {
      {{3, 5}, {3, 5}, {3, 5}, {3, 5}},        // direct
      {{3, 5}, {1, 5}, {3, 1}, {5}},           // direct, broadcast inputs
      {{3, 1}, {3, 7}, {3, 7}, {1, 7}},        // row, broadcast input
      {{1, 1}, {3, 9}, {3, 9}, {3, 9}},        // row, rows merge into one element
      {{2, 1, 1}, {2, 3, 4}, {2, 3, 4}, {1}},  // row onto the element each row broadcasts onto
      {{1, 5}, {4, 5}, {4, 5}, {4, 5}},        // generic, columns
      {{1}, {2, 3, 5}, {2, 3, 5}, {3, 5}},     // row over everything
      {{2, 1, 3}, {2, 4, 3}, {2, 4, 1}, {4, 3}},
      {{1, 3, 1, 2}, {2, 3, 5, 2}, {2, 1, 5, 2}, {2}},
      {{6}, {1, 6}, {1, 6}, {1, 6}},           // generic, one to one
      {{6}, {1, 6}, {1, 1}, {6}},              // generic, box of all 1
  };
  for(const Functor& fn : functors)
    for(const std::vector<Shape>& shapes : cases) {
      Handle out = random(shapes[0]);
      std::vector<Handle> ins;
      std::vector<std::vector<float>> inValues;
      for(int t = 0; t < fn.inputs; ++t) {
        ins.push_back(random(shapes[1 + t]));
        inValues.push_back(values(ins.back()));
      }
      // Only the inputs the functor reads are passed on. An unused shape could widen the broadcast
      // and move the reference to another path.
      std::vector<Shape> inShapes(shapes.begin() + 1, shapes.begin() + 1 + fn.inputs);
      // The expected values must be computed before fn.add, which updates out in place.
      std::vector<float> expected = referenceAggregate(shapes[0], values(out), inShapes, inValues, fn.f,
                                                       [](float a, float x) { return a + x; }, 0.0f, 0.5f);
      // Fills the unused places with the first input, so that the three-argument call below has
      // valid handles.
      ins.resize(3, ins[0]);
      fn.add(out, ins[0], ins[1], ins[2]);
      std::vector<float> got = values(out);
      // The comparison is of bits, so a different rounding or a zero of the other sign fails. Only
      // the first mismatch of a case is reported.
      for(std::size_t k = 0; k < got.size(); ++k)
        if(std::memcmp(&got[k], &expected[k], 4) != 0) {
          ADD_FAILURE() << fn.name << " into " << shapes[0] << ": element " << k << " is " << got[k] << ", the loop gives "
                        << expected[k];
          break;
        }
    }
}

TEST_F(Aggregation, RowsAddStrictlyLeftToRight) {
  // (((0 + 1e8) + 1) - 1e8) + 1 = 1, where a pairwise or four-lane sum gives 2.
  Handle out = make({2, 1}, {0, 0});
  // Floats near 1e8 are 8 apart, so adding 1 to 1e8 is lost. The second row loses both of its
  // ones, ((1 + 1e8) + 1) - 1e8 = 0.
  cpu::Add(_1, out, make({2, 4}, {1e8f, 1, -1e8f, 1, 1, 1e8f, 1, -1e8f}));
  EXPECT_EQ(values(out), (std::vector<float>{1, 0}));

  // Each row lands on the output element it broadcasts onto: the two half sums.
  std::vector<float> ramp(24);
  for(int i = 0; i < 24; ++i)
    ramp[i] = float(i + 1);
  Handle halves = make({2, 1, 1}, {0, 0});
  // The rows of the first half sum to 10, 26 and 42, together 78; the second half, 13 to 24, gives
  // 222.
  cpu::Add(_1, halves, make({2, 3, 4}, ramp));
  EXPECT_EQ(values(halves), (std::vector<float>{78, 222}));
}

TEST_F(Aggregation, BoxFoldKeepsOneAccumulatorPerAxis) {
  // Lines (1e8, 1, 1) and (-1e8, 1, 1) are summed first, each to +-1e8, then the lines: 0.
  // One running sum over all six values would give 2.
  Handle out = make({1, 1, 1}, {0});
  // The last axis has length 1 in the input too, which keeps this off the row path and in the box
  // fold.
  cpu::Add(_1, out, make({2, 3, 1}, {1e8f, 1, 1, -1e8f, 1, 1}));
  EXPECT_EQ(values(out), (std::vector<float>{0}));

  Handle columns = make({1, 3}, {10, 20, 30});
  // Column sums 5, 7 and 9 are added to what the output held, 10, 20 and 30.
  cpu::Add(_1, columns, make({2, 3}, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(values(columns), (std::vector<float>{15, 27, 39}));
}

TEST_F(Aggregation, DirectPathScalesEachValueAndIgnoresInit) {
  Handle out = make({2, 3}, {1, 1, 1, 1, 1, 1});
  // The second input's single row serves both output rows. The last element, for example, is 1 +
  // 0.5 * (6 * 4) = 13.
  cpu::Add(_1 * _2, 0.5f, out, make({2, 3}, {1, 2, 3, 4, 5, 6}), make({1, 3}, {2, 2, 4}));
  EXPECT_EQ(values(out), (std::vector<float>{2, 3, 7, 5, 6, 13}));

  // The initial value only starts folds; here every element receives exactly one value.
  Handle kept = make({2, 2}, {1, 2, 3, 4});
  // If the init of 100 took part, the first element would be 102 or more instead of 1 + 1 = 2.
  cpu::Aggregate(_1, 100.0f, plus(_1, _2), kept, make({2, 2}, {1, 1, 1, 1}));
  EXPECT_EQ(values(kept), (std::vector<float>{2, 3, 4, 5}));

  // Accumulating a gradient twice doubles its contribution.
  Handle grad = make({3}, {0, 0, 0});
  Handle adj = make({3}, {0.25f, 0.5f, 1});
  cpu::Add(_1 * 2.0f, grad, adj);
  cpu::Add(_1 * 2.0f, grad, adj);
  EXPECT_EQ(values(grad), (std::vector<float>{1, 2, 4}));
}

TEST_F(Aggregation, Reductions) {
  const std::vector<float> rows = {1, 5, 2, -7, -3, -9};
  struct Case {
    std::string name;
    std::function<void(const Handle&, const Handle&)> reduce;
    std::vector<float> input, expected;
  };
  // Each input is read as two rows of three. The expected values are compared exactly, so no case
  // here may expect NaN, which equals nothing; that one is checked separately at the end.
  const Case cases[] = {
      {"max", [](const Handle& o, const Handle& x) { cpu::Reduce(_1, -largest, max(_1, _2), o, x); }, rows, {5, -3}},
      {"min", [](const Handle& o, const Handle& x) { cpu::Reduce(_1, largest, min(_1, _2), o, x); }, rows, {1, -9}},
      {"prod", [](const Handle& o, const Handle& x) { cpu::Reduce(_1, 1.0f, times(_1, _2), o, x); }, rows, {10, -189}},
      {"sum", [](const Handle& o, const Handle& x) { cpu::Reduce(_1, o, x); }, rows, {8, -19}},
      {"mean of squares", [](const Handle& o, const Handle& x) { cpu::Reduce(_1 * _1, 1.0f / 3, o, x); }, rows,
       {30 * (1.0f / 3), 139 * (1.0f / 3)}},
      // The initial value takes part: infinities stay at the finite extremes.
      {"min of +inf", [](const Handle& o, const Handle& x) { cpu::Reduce(_1, largest, min(_1, _2), o, x); },
       {inf, inf, inf, 1, 2, 3}, {largest, 1}},
      {"max of -inf", [](const Handle& o, const Handle& x) { cpu::Reduce(_1, -largest, max(_1, _2), o, x); },
       {-inf, -inf, -inf, 1, 2, 3}, {-largest, 3}},
      // A NaN never replaces the maximum; it replaces the minimum until the next value does.
      {"max skips NaN", [](const Handle& o, const Handle& x) { cpu::Reduce(_1, -largest, max(_1, _2), o, x); },
       {nan, 4, nan, 1, 2, nan}, {4, 2}},
  };
  for(const Case& c : cases) {
    // Reduce overwrites its output where Add accumulates: 123 and 456 must leave no trace in the
    // results.
    Handle out = make({2, 1}, {123, 456});
    c.reduce(out, make({2, 3}, c.input));
    EXPECT_EQ(values(out), c.expected) << c.name;
  }

  // The sum times the float32 reciprocal: 7 * (1/3) = 2.3333335, not 7 / 3.
  Handle mean = make({1, 1}, {9});
  cpu::Reduce(_1, 1.0f / 3, mean, make({1, 3}, {1, 2, 4}));
  EXPECT_EQ(values(mean)[0], 2.3333335f);

  Handle lse = make({1}, {0});
  // The fold works on logarithms, so its start stands for log 0 and adds nothing: the first 0
  // gives 0, the second log(1 + 1) = 0.6931472.
  cpu::Reduce(_1, -largest, logAddExp(_1, _2), lse, make({2}, {0, 0}));
  EXPECT_EQ(values(lse)[0], 0.6931472f);

  Handle minNan = make({1}, {0});
  // The NaN displaces the 1 and is then displaced by the 2, so the smaller value seen earlier is
  // lost. With the NaN last, as in the second call, it remains.
  cpu::Reduce(_1, largest, min(_1, _2), minNan, make({3}, {1, nan, 2}));
  EXPECT_EQ(values(minNan)[0], 2.0f);
  cpu::Reduce(_1, largest, min(_1, _2), minNan, make({3}, {1, 2, nan}));
  EXPECT_TRUE(std::isnan(values(minNan)[0]));
}

// Checks the messages of refused calls and that the refusals come before the first write to the
// output.
TEST_F(Aggregation, RefusalsAndEmptyTensors) {
  Handle out = make({2, 3}, {1, 2, 3, 4, 5, 6});
  Handle column = make({2, 1}, {1, 2});
  Handle noDims = make({1}, {1});
  // Replaces the shape of an existing one-element tensor with one that has no axes; the message
  // below still counts its size as 1.
  noDims->shape() = Shape(std::vector<int>{});
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"incompatible", [&] { cpu::Add(_1, out, random({3, 2})); },
       "Shapes shape=2x3 size=6 and shape=3x2 size=6 cannot be broadcasted"},
      // The last axes merge to 5 before the first one fails.
      {"partly merged", [&] { cpu::Add(_1, column, random({3, 5})); },
       "Shapes shape=2x5 size=10 and shape=3x5 size=15 cannot be broadcasted"},
      {"third tensor", [&] { cpu::Add(_1 * _2, random({4, 1}), random({1, 6}), random({5, 6})); },
       "Shapes shape=4x6 size=24 and shape=5x6 size=30 cannot be broadcasted"},
      {"five dimensions", [&] { cpu::Add(_1, out, random({1, 1, 1, 2, 3})); }, "Recompile with CONST_SHAPE_DIMS >= 5"},
      {"uint32 input", [&] { cpu::Add(_1 * _2, out, out, pool_.make({2, 3}, Type::uint32)); },
       "Requested type (float32) and underlying type (uint32) do not match"},
      {"no dimensions", [&] { cpu::Add(_1, out, noDims); },
       "Negative index -1 is out of bounds, shape shape= size=1 has 0 dimension"},
  };
  for(const Case& c : cases) {
    EXPECT_EQ(captureAbort(c.call).message, c.message) << c.name;
    // The cases share out, so a write by one of them would also show in those that follow.
    EXPECT_EQ(values(out), (std::vector<float>{1, 2, 3, 4, 5, 6})) << c.name << " wrote the output";
  }

  // An input without elements adds nothing, also where its 0 meets the output's 1.
  Handle row = make({1, 8}, std::vector<float>(8, 3.0f));
  cpu::Add(_1, row, pool_.make({0, 8}, Type::float32));
  EXPECT_EQ(values(row), std::vector<float>(8, 3.0f));
  // With no elements on either side there is no value to compare; the point is that the call
  // returns.
  cpu::Add(_1, pool_.make({0, 8}, Type::float32), pool_.make({0, 8}, Type::float32));
}

}  // namespace
}  // namespace valtren
