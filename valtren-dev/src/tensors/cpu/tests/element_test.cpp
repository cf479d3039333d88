// Element kernels against a plain broadcasting loop, the choice between one and four lanes, the
// refusals, and the random initialiser steps.

#include "tensors/cpu/element.h"
#include "tensors/cpu/element_random.h"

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

// Used as input where the one-lane and four-lane loops give different results.
const float nan = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bitsOf(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}
// Two NaNs match whatever their sign or payload; other values must agree in every bit, so 0 and -0
// differ.
bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b); }

// Supplies random tensors on top of the pool fixture. The test framework builds a new fixture for
// each test, so every test starts from the same generator state and does not depend on which tests
// ran before it.
class ElementKernel : public testing_support::FloatPoolFixture {
protected:
  Handle random(const Shape& shape) {
    std::vector<float> values(shape.elements());
    // Negative draws are wanted: log and sqrt turn them into NaN, and sameFloat accepts that on
    // both sides.
    std::uniform_real_distribution<float> draw(-4.0f, 4.0f);
    for(float& v : values)
      v = draw(rng_);
    return make(shape, values);
  }
  std::mt19937 rng_{42};
};

// The plain loop: every output position, each input read where it broadcasts onto it.
std::vector<float> broadcastLoop(const Shape& outShape,
                                 std::vector<float> out,
                                 const std::vector<Shape>& inShapes,
                                 const std::vector<std::vector<float>>& ins,
                                 const std::function<float(const std::vector<float>&)>& f) {
  // Shapes are aligned at their last dimension by adding leading 1s, so {3, 5} becomes {1, 1, 3,
  // 5}. Shapes of more than four dimensions do not fit.
  auto padded = [](const Shape& s) {
    std::vector<int> d(4, 1);
    for(std::size_t k = 0; k < s.size(); ++k)
      d[4 - s.size() + k] = s.dims()[k];
    return d;
  };
  std::vector<int> od = padded(outShape);
  int position = 0;
  for(int c0 = 0; c0 < od[0]; ++c0)
    for(int c1 = 0; c1 < od[1]; ++c1)
      for(int c2 = 0; c2 < od[2]; ++c2)
        for(int c3 = 0; c3 < od[3]; ++c3, ++position) {
          // Slot 0 holds the output's old value and slots 1 onward the inputs, so v[0] in the
          // expectations below means what the output held before the call.
          std::vector<float> v = {out[position]};
          for(std::size_t t = 0; t < ins.size(); ++t) {
            std::vector<int> d = padded(inShapes[t]);
            int c[4] = {c0, c1, c2, c3}, index = 0;
            // Folds the coordinates into a flat index, with 0 used along dimensions of size 1. For
            // an input of shape {3, 1} read at row 2, column 5, the index becomes 2 and then 2 * 1
            // + 0 = 2, so the whole row reads the same element.
            for(int k = 0; k < 4; ++k)
              index = index * d[k] + (d[k] == 1 ? 0 : c[k]);
            v.push_back(ins[t][index]);
          }
          // Writing in place is fine, since f gets only this position's old value, already saved
          // in v.
          out[position] = f(v);
        }
  return out;
}

using Values = const std::vector<float>&;
using Runner = std::function<void(const Handle&, const std::vector<Handle>&)>;

// One kernel expression with its expected scalar result, given separately for the one-lane and
// four-lane loops because these may differ in rounding, NaN handling or the sign of zero.
struct Operation {
  std::string name;
  int inputs;
  Runner run;
  std::function<float(Values)> oneLane, fourLanes;
};

// Runs a four-lane function on one value copied into all lanes and reads lane 0, so expectations
// carry that function's own rounding instead of the standard library's.
float lane(float32x4 (*f)(float32x4), float x) { return f(float32x4(x))[0]; }

std::vector<Operation> operations() {
  // For operations that must give identical bits in both loops.
  auto same = [](std::function<float(Values)> f) { return std::make_pair(f, f); };
  std::vector<Operation> ops;
  auto add = [&](std::string name, int inputs, Runner run, std::pair<std::function<float(Values)>, std::function<float(Values)>> f) {
    ops.push_back({name, inputs, run, f.first, f.second});
  };
  using T = const Handle&;
  using L = const std::vector<Handle>&;
  // In the expressions _1 is the output and _2 onward are the inputs, so _2 matches i[0] and v[1].
  add("a + b", 2, [](T o, L i) { cpu::Element(_1 = _2 + _3, o, i[0], i[1]); }, same([](Values v) { return v[1] + v[2]; }));
  add("a - b", 2, [](T o, L i) { cpu::Element(_1 = _2 - _3, o, i[0], i[1]); }, same([](Values v) { return v[1] - v[2]; }));
  add("a * b", 2, [](T o, L i) { cpu::Element(_1 = _2 * _3, o, i[0], i[1]); }, same([](Values v) { return v[1] * v[2]; }));
  add("a / b", 2, [](T o, L i) { cpu::Element(_1 = _2 / _3, o, i[0], i[1]); }, same([](Values v) { return v[1] / v[2]; }));
  // The two forms differ when a comparison fails: with NaN first and 1 second, one lane keeps the
  // first operand, NaN, while four lanes return the second, 1. Equal operands follow the same
  // rule, which matters for 0 and -0.
  add("max", 2, [](T o, L i) { cpu::Element(_1 = max(_2, _3), o, i[0], i[1]); },
      {[](Values v) { return v[2] > v[1] ? v[2] : v[1]; }, [](Values v) { return v[1] > v[2] ? v[1] : v[2]; }});
  // Unlike max, both loops return the second operand when the comparison fails.
  add("min", 2, [](T o, L i) { cpu::Element(_1 = min(_2, _3), o, i[0], i[1]); }, same([](Values v) { return v[1] < v[2] ? v[1] : v[2]; }));
  add("logAddExp", 2, [](T o, L i) { cpu::Element(_1 = logAddExp(_2, _3), o, i[0], i[1]); },
      same([](Values v) { return logAddExp(v[1], v[2]); }));
  // The difference is 1, 0 or -1 for a above, equal to or below b. The inner test yields 1 only
  // for a > b and the outer one inverts it, giving a <= b: for 2 and 3, -1 becomes 0 and then 1.
  add("compare k=1 n=1", 2,
      [](T o, L i) { cpu::Element(_1 = notEqual(equal(greater(_2, _3) - less(_2, _3), 1.0f), 1.0f), o, i[0], i[1]); },
      same([](Values v) { return v[1] <= v[2] ? 1.0f : 0.0f; }));
  add("s + x", 1, [](T o, L i) { cpu::Element(_1 = 0.75f + _2, o, i[0]); }, same([](Values v) { return 0.75f + v[1]; }));
  add("s * x", 1, [](T o, L i) { cpu::Element(_1 = 0.75f * _2, o, i[0]); }, same([](Values v) { return 0.75f * v[1]; }));
  add("clip", 1, [](T o, L i) { cpu::Element(_1 = clip(_2, 1.5f), o, i[0]); }, same([](Values v) { return laneClip(v[1], 1.5f); }));
  // The four-lane sigmoid is its own function and need not round like the scalar one, so each loop
  // is held to the function it uses.
  add("sigmoid", 1, [](T o, L i) { cpu::Element(_1 = sigmoid(_2), o, i[0]); },
      {[](Values v) { return sigmoid(v[1]); }, [](Values v) { return lane(sigmoidX4, v[1]); }});
  add("tanh", 1, [](T o, L i) { cpu::Element(_1 = tanh(_2), o, i[0]); },
      {[](Values v) { return std::tanh(v[1]); }, [](Values v) { return lane(tanhX4, v[1]); }});
  // NaN gives 0 in one lane but stays NaN in four, and -0 likewise becomes 0 in one lane and stays
  // -0 in four.
  add("relu", 1, [](T o, L i) { cpu::Element(_1 = relu(_2), o, i[0]); },
      {[](Values v) { return v[1] > 0 ? v[1] : 0.0f; }, [](Values v) { return 0.0f > v[1] ? 0.0f : v[1]; }});
  add("prelu", 1, [](T o, L i) { cpu::Element(_1 = prelu(_2, 0.1f), o, i[0]); }, same([](Values v) { return lanePReLU(v[1], 0.1f); }));
  add("swish 1.702", 1, [](T o, L i) { cpu::Element(_1 = _2 * sigmoid(_2 * 1.702f), o, i[0]); },
      {[](Values v) { return v[1] * sigmoid(v[1] * 1.702f); }, [](Values v) { return v[1] * lane(sigmoidX4, 1.702f * v[1]); }});
  add("log", 1, [](T o, L i) { cpu::Element(_1 = log(_2), o, i[0]); },
      {[](Values v) { return std::log(v[1]); }, [](Values v) { return lane(logX4, v[1]); }});
  add("exp", 1, [](T o, L i) { cpu::Element(_1 = exp(_2), o, i[0]); },
      {[](Values v) { return std::exp(v[1]); }, [](Values v) { return lane(expX4, v[1]); }});
  add("sin", 1, [](T o, L i) { cpu::Element(_1 = sin(_2), o, i[0]); },
      {[](Values v) { return std::sin(v[1]); }, [](Values v) { return lane(sinX4, v[1]); }});
  add("sqrt(e + x)", 1, [](T o, L i) { cpu::Element(_1 = sqrt(1e-6f + _2), o, i[0]); },
      same([](Values v) { return std::sqrt(1e-6f + v[1]); }));
  add("square", 1, [](T o, L i) { cpu::Element(_1 = _2 * _2, o, i[0]); }, same([](Values v) { return v[1] * v[1]; }));
  // The loops differ for an input of 0: the scalar minus gives -0, while 0 - 0 gives 0.
  add("negate", 1, [](T o, L i) { cpu::Element(_1 = -_2, o, i[0]); },
      {[](Values v) { return -v[1]; }, [](Values v) { return 0.0f - v[1]; }});
  add("abs", 1, [](T o, L i) { cpu::Element(_1 = abs(_2), o, i[0]); }, same([](Values v) { return std::fabs(v[1]); }));
  // The output is also an operand, so the kernel has to read each old value before storing over
  // it.
  add("x + out", 1, [](T o, L i) { cpu::Element(_1 = _2 + _1, o, i[0]); }, same([](Values v) { return v[1] + v[0]; }));
  add("tanh(a + b)", 2, [](T o, L i) { cpu::Element(_1 = tanh(_2 + _3), o, i[0], i[1]); },
      {[](Values v) { return std::tanh(v[1] + v[2]); }, [](Values v) { return lane(tanhX4, v[1] + v[2]); }});
  add("tanh((a + b) + c)", 3, [](T o, L i) { cpu::Element(_1 = tanh((_2 + _3) + _4), o, i[0], i[1], i[2]); },
      {[](Values v) { return std::tanh((v[1] + v[2]) + v[3]); }, [](Values v) { return lane(tanhX4, (v[1] + v[2]) + v[3]); }});
  add("(a + b) + c", 3, [](T o, L i) { cpu::Element(_1 = (_2 + _3) + _4, o, i[0], i[1], i[2]); },
      same([](Values v) { return (v[1] + v[2]) + v[3]; }));
  // With no inputs the output is transformed in place, and v holds only its old value.
  add("tanh(out)", 0, [](T o, L) { cpu::Element(_1 = tanh(_1), o); },
      {[](Values v) { return std::tanh(v[0]); }, [](Values v) { return lane(tanhX4, v[0]); }});
  add("sqrt(out)", 0, [](T o, L) { cpu::Element(_1 = sqrt(_1), o); }, same([](Values v) { return std::sqrt(v[0]); }));
  return ops;
}

// Output first, then the inputs; sizes of 1, odd ones and multiples of 4, broadcast on every axis.
const std::vector<std::vector<Shape>> shapesByArity[] = {
    {{{1}}, {{7}}, {{4, 7}}, {{4, 8}}, {{2, 3, 4}}, {{1, 1, 1, 5}}},
    {{{1}, {1}},
     {{5, 7}, {5, 7}},
     {{3}, {1}},
     {{3, 8}, {1, 8}},
     {{3, 8}, {3, 1}},
     {{2, 3, 5}, {3, 5}},
     {{2, 3, 4}, {2, 1, 4}},
     {{2, 2, 3, 4}, {2, 1, 3, 1}},
     {{17}, {17}},
     {{2, 3, 4, 8}, {2, 3, 4, 8}},
     {{4, 12}, {1, 4, 12}}},
    {{{2, 8}, {2, 8}, {1, 8}},
     {{2, 8}, {2, 8}, {2, 1}},
     {{3, 6}, {3, 6}, {3, 6}},
     {{4}, {4}, {1}},
     {{2, 3, 5}, {1, 3, 5}, {2, 1, 1}},
     {{5, 12}, {5, 12}, {5, 12}},
     {{2, 2, 3, 5}, {2, 2, 3, 5}, {2, 2, 3, 5}},
     {{1}, {1}, {1}},
     {{3, 4, 4}, {3, 1, 4}, {4}}},
    {{{2, 8}, {2, 8}, {1, 8}, {2, 8}}, {{3, 5}, {3, 5}, {1}, {3, 1}}, {{2, 3, 4}, {2, 3, 4}, {3, 4}, {2, 1, 4}}},
};

TEST_F(ElementKernel, MatchesAPlainBroadcastingLoop) {
  for(const Operation& op : operations()) {
    // The outer index of the shape table is the number of inputs; an operation with more than
    // three would need another row there.
    for(const std::vector<Shape>& shapes : shapesByArity[op.inputs]) {
      Handle out = random(shapes[0]);
      std::vector<Handle> ins;
      std::vector<std::vector<float>> inValues;
      // Four lanes are expected only if the last dimension of the output and of every input is a
      // multiple of 4: {3, 8} with {1, 8} qualifies, {3, 8} with {3, 1} does not.
      bool fourLanes = shapes[0].back() % 4 == 0;
      for(std::size_t t = 1; t < shapes.size(); ++t) {
        ins.push_back(random(shapes[t]));
        inValues.push_back(values(ins.back()));
        fourLanes = fourLanes && shapes[t].back() % 4 == 0;
      }
      std::vector<Shape> inShapes(shapes.begin() + 1, shapes.end());
      // The expectation must be computed before the kernel runs, because some operations read the
      // output's old values and the run replaces them.
      std::vector<float> expected =
          broadcastLoop(shapes[0], values(out), inShapes, inValues, fourLanes ? op.fourLanes : op.oneLane);
      op.run(out, ins);
      std::vector<float> got = values(out);
      for(std::size_t k = 0; k < got.size(); ++k)
        if(!sameFloat(got[k], expected[k])) {
          // Only the first wrong element is reported for each operation and shape set, and the
          // remaining shapes are still tried.
          ADD_FAILURE() << op.name << " on output " << shapes[0] << (fourLanes ? " (four lanes)" : " (one lane)")
                        << ": element " << k << " is " << got[k] << ", the loop gives " << expected[k];
          break;
        }
    }
  }
}

// max(NaN, 1) is NaN in one lane and 1 in four: it shows which loop ran.
TEST_F(ElementKernel, TakesFourLanesOnlyWhenEveryLastDimensionAllows) {
  // Inputs differ in their last dimension only where the case is about that; the flag states which
  // loop has to run.
  struct Case {
    std::vector<Shape> shapes;  // output, then inputs
    bool fourLanes;
  };
  const Case cases[] = {
      {{{3, 8}, {3, 8}}, true},
      {{{3, 8}, {1, 8}}, true},
      {{{3, 8}, {3, 1}}, false},
      {{{2, 4}, {1}}, false},
      {{{2, 3}, {2, 3}}, false},
      {{{2, 4}, {2, 4}}, true},
      {{{2, 6}, {2, 6}}, false},
      {{{2, 12}, {2, 12}, {1, 12}}, true},
      {{{2, 8}, {2, 8}, {2, 1}}, false},
      {{{4, 7}}, false},
      {{{4, 8}}, true},
  };
  for(const Case& c : cases) {
    std::vector<Handle> t;
    for(const Shape& s : c.shapes)
      t.push_back(make(s, std::vector<float>(s.elements(), nan)));
    // The expression and the number of tensors are fixed at compile time, so each arity needs its
    // own call.
    if(t.size() == 1)
      cpu::Element(_1 = max(_1, 1.0f), t[0]);
    else if(t.size() == 2)
      cpu::Element(_1 = max(_2, 1.0f), t[0], t[1]);
    else
      cpu::Element(_1 = max(_2 + _3, 1.0f), t[0], t[1], t[2]);
    float first = values(t[0])[0];
    EXPECT_EQ(std::isnan(first), !c.fourLanes) << "output " << c.shapes[0] << " with " << c.shapes.size() - 1 << " inputs";
  }
}

TEST_F(ElementKernel, ReadsAndWritesViewsAtAnyOffset) {
  // Views starting one float into a tensor are not 16-byte aligned; four lanes still apply.
  Handle base = make({1, 40}, std::vector<float>(40, 0.0f));
  Handle source = random({1, 40});
  auto view = [&](const Handle& t) {
    // The views cover elements 1 to 32 of 40, which leaves elements on both sides to reveal writes
    // outside the view.
    float* start = t->data<float>() + 1;
    // The block points into the storage of t, so base and source must stay alive for as long as
    // their views are used.
    IntrusivePtr<MemoryBlock> block(new MemoryBlock(reinterpret_cast<std::uint8_t*>(start), 32 * sizeof(float)));
    return Handle(new TensorBase(block, Shape{4, 8}, Type::float32, t->getBackend()));
  };
  cpu::Element(_1 = max(_2, 0.5f), view(base), view(source));
  std::vector<float> got = values(base), src = values(source);
  EXPECT_EQ(got[0], 0.0f);
  for(int k = 1; k <= 32; ++k)
    ASSERT_EQ(got[k], src[k] > 0.5f ? src[k] : 0.5f) << k;
  EXPECT_EQ(got[33], 0.0f);
}

TEST_F(ElementKernel, RefusesWhatItCannotCompute) {
  Handle out = make({2, 3}, std::vector<float>(6, 7.0f));
  Handle half = pool_.make({2, 3}, Type::float16);
  Handle indices = pool_.make({2, 3}, Type::uint32);
  Handle transposed = random({3, 2});
  Handle taller = random({2, 2, 3});
  // Its six elements would suit four dimensions, but the number of dimensions alone must cause the
  // refusal.
  Handle fiveDims = random({1, 1, 2, 1, 3});
  Handle noDims = make({1}, {1.0f});
  // The shape is replaced after creation, which leaves a tensor that has one element but no last
  // dimension to inspect.
  noDims->shape() = Shape(std::vector<int>{});
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"float16 output", [&] { cpu::Element(_1 = _2, half, out); }, "Unsupported type for element-wise operation: float16"},
      // Indices handed in as an operand would be read as floats.
      {"uint32 input", [&] { cpu::Element(_1 = _2 + _3, out, out, indices); },
       "Unsupported type for element-wise operation: uint32"},
      {"incompatible input", [&] { cpu::Element(_1 = _2, out, transposed); },
       "Shapes shape=2x3 size=6 and shape=3x2 size=6 cannot be broadcasted"},
      // Larger than the output along an axis: it would be read past the output's extent.
      {"input with more rows", [&] { cpu::Element(_1 = _2, out, taller); },
       "Shapes shape=2x3 size=6 and shape=2x2x3 size=12 cannot be broadcasted"},
      {"second input checked too", [&] { cpu::Element(_1 = _2 + _3, out, out, transposed); },
       "Shapes shape=2x3 size=6 and shape=3x2 size=6 cannot be broadcasted"},
      {"five dimensions", [&] { cpu::Element(_1 = tanh(_1), fiveDims); }, "Recompile with CONST_SHAPE_DIMS >= 5"},
      {"no dimensions", [&] { cpu::Element(_1 = _2, out, noDims); },
       "Negative index -1 is out of bounds, shape shape= size=1 has 0 dimension"},
  };
  for(const Case& c : cases) {
    // Several cases pass out as an input too, so the following check on its 7s covers both roles.
    EXPECT_EQ(captureAbort(c.call).message, c.message) << c.name;
    EXPECT_EQ(values(out), std::vector<float>(6, 7.0f)) << c.name << " wrote the output";
  }
}

TEST_F(ElementKernel, EmptyOutputsAndReferenceCounts) {
  // The last dimension of 4 permits four lanes, so the loop must cope with zero rows rather than
  // process one group first.
  Handle empty = pool_.make({2, 0, 4}, Type::float32);
  Handle row = random({1, 0, 4});
  cpu::Element(_1 = _2 * 2.0f, empty, row);  // nothing to read or write

  Handle out = random({3, 8}), in = random({1, 8});
  // The counts must be the same after the call: the kernel may not keep a handle to any operand.
  std::size_t outCount = out.useCount(), inCount = in.useCount();
  cpu::Element(_1 = _2 + _1, out, in);
  EXPECT_EQ(out.useCount(), outCount);
  EXPECT_EQ(in.useCount(), inCount);
}

TEST_F(ElementKernel, InitialiserSteps) {
  // Widths 3 and 4 send the same checks through the one-lane and the four-lane loop.
  for(const Shape& shape : {Shape{1, 3}, Shape{1, 4}}) {
    std::vector<float> u = {0.05f, 0.89f, 0.95f, 0.5f};
    // For width 3 this drops the last value, which is why only the first three results are checked
    // below.
    u.resize(shape.elements());
    // Dropout of 0.1: p = 0.9, s = 1 / 0.9, computed in float32.
    float p = 1.0f - 0.1f, s = 1.0f / p;
    Handle t = make(shape, u);
    // Draws below p are kept and become s, about 1.111; so 0.05 and 0.89 survive while 0.95 turns
    // into 0.
    cpu::bernoulliStep(t, p, s, 0.0f);
    EXPECT_EQ(values(t)[0], 1.1111112f) << shape;
    EXPECT_EQ(values(t)[1], 1.1111112f) << shape;
    EXPECT_EQ(values(t)[2], 0.0f) << shape;

    // Dropping everything: the scale 1 / 0 is infinite, yet every element becomes 0.
    Handle all = make(shape, u);
    // Multiplying a zero mask by the infinite scale would give NaN, so dropped elements must not
    // come from that product. The bit comparison also rules out -0.
    cpu::bernoulliStep(all, 0.0f, 1.0f / (1.0f - 1.0f), 0.0f);
    for(float v : values(all))
      EXPECT_EQ(bitsOf(v), 0u) << shape;

    Handle shifted = make(shape, u);
    // With p = 0 nothing is kept, so only the shift of -0.5 remains and the scale of 2 has no
    // effect.
    cpu::bernoulliStep(shifted, 0.0f, 2.0f, -0.5f);
    EXPECT_EQ(values(shifted), std::vector<float>(shape.elements(), -0.5f));

    Handle g = make(shape, std::vector<float>(shape.elements(), 0.5f));
    cpu::gumbelStep(g);
    // The step computes -log(-log(u)): for u = 0.5 the inner part is 0.6931 and the result 0.3665.
    // A small tolerance allows for the different logarithms of the two loops.
    EXPECT_NEAR(values(g)[0], 0.36651292f, 1e-7f) << shape;
  }
  // A NaN draw does not count as below p, so it must give 0 and not spread into the result.
  Handle nanUniform = make({1, 4}, {nan, nan, nan, nan});
  cpu::bernoulliStep(nanUniform, 0.5f, 2.0f, 0.0f);
  EXPECT_EQ(values(nanUniform), std::vector<float>(4, 0.0f));
}

}  // namespace
}  // namespace valtren
