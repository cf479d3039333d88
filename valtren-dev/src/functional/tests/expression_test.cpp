// Functor expressions: the operator vocabulary in both widths, evaluation forms, assignment and
// the lane functions.

#include "functional/functional.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace valtren {
namespace functional {
namespace {

// Positive quiet NaN. Negating it sets the sign bit, so the tables can write -nan when the sign of
// a NaN matters.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Copies the bytes because float == treats +0 and -0 as equal, while many rows below exist to tell
// them apart.
std::uint32_t bitsOf(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}
// Same bits, or both NaN with the same sign.
bool same(float a, float b) {
  // Must come before the bit comparison, since two NaNs may differ in payload and still count as
  // the same here.
  if(std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return bitsOf(a) == bitsOf(b);
}

// Both values are passed even for one-operand expressions; a tree that holds just _1 never reads
// the second.
template <class E> float scalarOf(const E& e, float a, float b) { return e(a, b); }
// Both arguments are broadcast, so the four lanes hold the same inputs and reading lane 0 is
// enough.
template <class E> float lanesOf(const E& e, float a, float b) { return e(float32x4(a), float32x4(b))[0]; }

// Expected results on the one-lane and the four-lane path: they differ only where the operator's
// four-lane instruction has its own rule for NaN and signed zeros.
TEST(Expression, OperatorTableInBothWidths) {
  struct Case {
    std::string name;
    // Plain function pointers: the lambdas capture nothing and convert to them, which lets rows
    // with different expression types share one struct.
    float (*scalar)(float, float);
    float (*lanes)(float, float);
    float a, b;
    float oneLane, fourLanes;
  };
// Expands to two initializers, filling `scalar` and `lanes` from the same expression text, so a
// row cannot test different expressions in the two widths.
#define OP(expr) [](float a, float b) { return scalarOf(expr, a, b); }, [](float a, float b) { return lanesOf(expr, a, b); }
  // Where the last two columns differ, the tie or NaN rule decides. For max(+0, -0), the scalar
  // test b > a fails and keeps a, +0, while the four-lane form returns b, -0. For relu NaN, the
  // scalar test a > 0 fails and gives 0, while the lanes return their second operand, the NaN.
  // clip(-2, 0) yields -1 * 0, hence -0 in both.
  const Case cases[] = {
      {"negate +0", OP(negate(_1)), 0.0f, 0, -0.0f, 0.0f},
      {"negate -0", OP(-_1), -0.0f, 0, 0.0f, 0.0f},
      {"negate 3", OP(-_1), 3.0f, 0, -3.0f, -3.0f},
      {"relu -0", OP(relu(_1)), -0.0f, 0, 0.0f, -0.0f},
      {"relu NaN", OP(relu(_1)), nan, 0, 0.0f, nan},
      {"relu -2", OP(relu(_1)), -2.0f, 0, 0.0f, 0.0f},
      {"relu 3", OP(relu(_1)), 3.0f, 0, 3.0f, 3.0f},
      {"max(NaN, 1)", OP(max(_1, _2)), nan, 1.0f, nan, 1.0f},
      {"max(1, NaN)", OP(max(_1, _2)), 1.0f, nan, 1.0f, nan},
      {"max(+0, -0)", OP(max(_1, _2)), 0.0f, -0.0f, 0.0f, -0.0f},
      {"max(2, 5)", OP(max(_1, _2)), 2.0f, 5.0f, 5.0f, 5.0f},
      {"min(NaN, 1)", OP(min(_1, _2)), nan, 1.0f, 1.0f, 1.0f},
      {"min(1, NaN)", OP(min(_1, _2)), 1.0f, nan, nan, nan},
      {"min(+0, -0)", OP(min(_1, _2)), 0.0f, -0.0f, -0.0f, -0.0f},
      {"abs -0", OP(abs(_1)), -0.0f, 0, 0.0f, 0.0f},
      {"abs -NaN", OP(abs(_1)), -nan, 0, nan, nan},
      {"sqrt -1", OP(sqrt(_1)), -1.0f, 0, -nan, -nan},
      {"sqrt -0", OP(sqrt(_1)), -0.0f, 0, -0.0f, -0.0f},
      {"sqrt 4", OP(sqrt(_1)), 4.0f, 0, 2.0f, 2.0f},
      {"clip(3, 2)", OP(clip(_1, _2)), 3.0f, 2.0f, 2.0f, 2.0f},
      {"clip(-3, 2)", OP(clip(_1, _2)), -3.0f, 2.0f, -2.0f, -2.0f},
      {"clip(1.5, 2)", OP(clip(_1, _2)), 1.5f, 2.0f, 1.5f, 1.5f},
      {"clip(2, 2)", OP(clip(_1, _2)), 2.0f, 2.0f, 2.0f, 2.0f},
      {"clip(NaN, 2)", OP(clip(_1, _2)), nan, 2.0f, nan, nan},
      {"clip(0, 0)", OP(clip(_1, _2)), 0.0f, 0.0f, 0.0f, 0.0f},
      {"clip(-2, 0)", OP(clip(_1, _2)), -2.0f, 0.0f, -0.0f, -0.0f},
      {"prelu(-2, 0.5)", OP(prelu(_1, _2)), -2.0f, 0.5f, -1.0f, -1.0f},
      {"prelu(2, 0.1)", OP(prelu(_1, _2)), 2.0f, 0.1f, 2.0f, 2.0f},
      {"prelu(NaN, 0.1)", OP(prelu(_1, _2)), nan, 0.1f, nan, nan},
      {"greater(NaN, 1)", OP(greater(_1, _2)), nan, 1.0f, 0.0f, 0.0f},
      {"greater(2, 1)", OP(greater(_1, _2)), 2.0f, 1.0f, 1.0f, 1.0f},
      {"less(NaN, 1)", OP(less(_1, _2)), nan, 1.0f, 0.0f, 0.0f},
      {"less(1, 2)", OP(less(_1, _2)), 1.0f, 2.0f, 1.0f, 1.0f},
      {"equal(NaN, NaN)", OP(equal(_1, _2)), nan, nan, 0.0f, 0.0f},
      {"equal(+0, -0)", OP(equal(_1, _2)), 0.0f, -0.0f, 1.0f, 1.0f},
      {"notEqual(NaN, NaN)", OP(notEqual(_1, _2)), nan, nan, 1.0f, 1.0f},
      {"logAddExp(a, a)", OP(logAddExp(_1, _2)), 3.0f, 3.0f, 3.0f + std::log1p(1.0f), 3.0f + std::log1p(1.0f)},
      {"logAddExp(NaN, 1)", OP(logAddExp(_1, _2)), nan, 1.0f, nan, nan},
      {"a - b", OP(_1 - _2), 5.0f, 7.0f, -2.0f, -2.0f},
      {"a / 0", OP(_1 / _2), 1.0f, 0.0f, inf, inf},
      {"c + a", OP(2.5f + _1), 1.0f, 0, 3.5f, 3.5f},
      {"a * c", OP(_1 * 4), 1.5f, 0, 6.0f, 6.0f},
  };
#undef OP
  for(const Case& c : cases) {
    // Goes through same() because EXPECT_EQ would accept -0 for +0 and reject NaN against NaN.
    EXPECT_TRUE(same(c.scalar(c.a, c.b), c.oneLane)) << c.name << ": one lane gives " << c.scalar(c.a, c.b);
    EXPECT_TRUE(same(c.lanes(c.a, c.b), c.fourLanes)) << c.name << ": four lanes give " << c.lanes(c.a, c.b);
  }
}

// These operators have no float32x4 overload, so they are called with floats alone, and the
// results are computed while the table is being built.
TEST(Expression, ScalarOnlyOperators) {
  struct Case {
    std::string name;
    float got, expected;
  };
  const Case cases[] = {
      {"sign(+0)", sign(_1)(0.0f), 0.0f},
      {"sign(-0)", sign(_1)(-0.0f), 0.0f},
      {"sign(NaN)", sign(_1)(nan), 0.0f},
      {"sign(-3)", sign(_1)(-3.0f), -1.0f},
      {"reluGrad(0)", reluGrad(_1)(0.0f), 0.0f},
      {"reluGrad(NaN)", reluGrad(_1)(nan), 0.0f},
      {"reluGrad(2)", reluGrad(_1)(2.0f), 1.0f},
      {"preluGrad(0, s)", preluGrad(_1, 0.25f)(0.0f), 0.25f},
      {"preluGrad(NaN, s)", preluGrad(_1, 0.25f)(nan), 0.25f},
      {"clipGrad(2, 2)", clipGrad(_1, 2.0f)(2.0f), 0.0f},
      {"clipGrad(NaN, 2)", clipGrad(_1, 2.0f)(nan), 1.0f},
      {"clipGrad(1, 2)", clipGrad(_1, 2.0f)(1.0f), 1.0f},
      {"greaterEqual(1, NaN)", greaterEqual(_1, _2)(1.0f, nan), 0.0f},
      {"greaterEqual(2, 2)", greaterEqual(_1, _2)(2.0f, 2.0f), 1.0f},
      {"lessEqual(2, 2)", lessEqual(_1, _2)(2.0f, 2.0f), 1.0f},
      {"cos(0)", cos(_1)(0.0f), 1.0f},
      // A factor of 0 still multiplies: an infinite gradient gives NaN.
      {"reluGrad(-1) * inf", (reluGrad(_1) * _2)(-1.0f, inf), nan},
  };
  // An expected NaN matches a NaN of either sign, because the sign of the NaN from 0 * inf is not
  // part of what is checked. Other rows still compare bits.
  for(const Case& c : cases)
    EXPECT_TRUE(std::isnan(c.expected) ? std::isnan(c.got) : same(c.got, c.expected)) << c.name << " gives " << c.got;
}

// The difference greater - less is -1, 0 or 1, and 0 when either side is NaN, so NaN behaves like
// a tie. An n of 1 inverts the match with k. For k = -1, n = 1, a = NaN: 0 - 0 = 0, equal(0, -1) =
// 0, notEqual(0, 1) = 1.
TEST(Expression, ComparisonNodeFormula) {
  // notEqual(equal(greater(a, b) - less(a, b), k), n) with the code k and the negate flag n.
  auto cmp = [](float k, float n) { return notEqual(equal(greater(_1, _2) - less(_1, _2), k), n); };
  struct Case {
    float k, n, a, b, expected;
  };
  const Case cases[] = {
      {-1, 0, 1, 2, 1},   {-1, 0, 2, 2, 0},   {-1, 0, nan, 2, 0}, {-1, 1, 2, 2, 1}, {-1, 1, nan, 2, 1},
      {0, 0, 2, 2, 1},    {0, 0, nan, 5, 1},  {0, 0, 5, nan, 1},  {0, 1, nan, 5, 0}, {1, 0, 3, 2, 1},
      {1, 0, nan, 1, 0},  {1, 1, nan, 1, 1},  {1, 1, 3, 2, 0},
  };
  for(const Case& c : cases) {
    auto e = cmp(c.k, c.n);
    EXPECT_EQ(e(c.a, c.b), c.expected) << "k=" << c.k << " n=" << c.n << " a=" << c.a << " b=" << c.b;
    EXPECT_EQ(e(float32x4(c.a), float32x4(c.b))[2], c.expected) << "four lanes, k=" << c.k << " n=" << c.n;
  }
}

TEST(Expression, EvaluatesInTheWrittenOrder) {
  // (a + b) + c: 1e8 and -1e8 cancel first, so c survives.
  auto tanhOfSum = tanh((_1 + _2) + _3);
  // Floats near 1e8 are 8 apart, so grouping as a + (b + c) would round the 1 away and give
  // tanh(0) = 0.
  EXPECT_EQ(tanhOfSum(1e8f, -1e8f, 1.0f), std::tanh(1.0f));
  // The expected value comes from tanhX4, not std::tanh, because the four-lane path is an
  // approximation whose bits may differ.
  EXPECT_EQ(tanhOfSum(float32x4(1e8f), float32x4(-1e8f), float32x4(1.0f))[1], tanhX4(float32x4(1.0f))[0]);
  // Left to right: (a * c) * b.
  auto product = _1 * 3.0f * _2;
  EXPECT_EQ(product(1e30f, 1e10f), (1e30f * 3.0f) * 1e10f);
  // The gradient of swish nests constants as written: ((y * b) + sigmoid(b * x) * (1 - y * b)) * g.
  float b = 1.702f, g = 0.75f, x = -0.3f, y = 0.2f;
  // Placeholders follow argument order, so _1 is g, _2 is x and _3 is y. Exact equality with the
  // plain float formula relies on each operation being rounded separately, with no fused
  // multiply-add.
  auto swishGrad = ((_3 * b) + sigmoid(b * _2) * (1.0f - _3 * b)) * _1;
  EXPECT_EQ(swishGrad(g, x, y), ((y * b) + sigmoid(b * x) * (1.0f - y * b)) * g);
}

TEST(Expression, CarriesOnlyItsConstants) {
  // The second = is Placeholder's operator, which builds an AssignNode; nothing is evaluated and
  // _1 itself does not change.
  auto withConstant = _1 = clip(_2, 2.0f);
  static_assert(std::is_trivially_copyable<decltype(withConstant)>::value, "expressions are plain values");
  auto scaled = 0.5f * _2;
  auto other = 7.0f * _2;
  // Both are a Times node over a Constant and _2; the values 0.5 and 7 live in a data member, so
  // one kernel instance can serve both.
  static_assert(std::is_same<decltype(scaled), decltype(other)>::value, "constants are not part of the type");
  // The 0.0f merely fills the position of _1, so that 2.0f lands on _2.
  EXPECT_EQ(other(0.0f, 2.0f), 14.0f);
}

TEST(Expression, EvaluatesOverTensorLists) {
  std::vector<float> out(6, -1.0f), a = {1, 2, 3, 4, 5, 6}, b = {10, 20, 30};
  // The views point into the vectors' storage, so the vectors must outlive the list and must not
  // reallocate.
  TensorList<float, 3> list = {Tensor<float>(out.data(), Shape{2, 3}), Tensor<float>(a.data(), Shape{2, 3}),
                               Tensor<float>(b.data(), Shape{1, 3})};
  auto e = _1 = _2 * _3;
  // Each tensor has its own index: the broadcast row of b is read at 1 while a is read at 4.
  IndexArray<3> idx = {{4, 4, 1}};
  // Reads a[4] = 5 and b[1] = 20, and writes the product to out[4].
  EXPECT_EQ(e.at(list, idx), 100.0f);
  EXPECT_EQ(out[4], 100.0f);
  // The flat form uses index 2 for all three tensors without looking at their shapes: a[2] * b[2]
  // = 3 * 30.
  EXPECT_EQ(e.at(list, 2), 90.0f);
  EXPECT_EQ(out[2], 90.0f);

  // An accumulating root reads its target before writing it.
  auto accumulate = _1 += _2;
  // Depends on the 90 stored in out[2] just above: a[2] + out[2] = 3 + 90.
  EXPECT_EQ(accumulate.at(list, 2), 93.0f);
  EXPECT_EQ(out[2], 93.0f);

  // In four lanes one index addresses a group of four floats.
  std::vector<float> out4(8), a4 = {1, 2, 3, 4, 5, 6, 7, 8};
  // The shapes are given in floats; the view divides the last dimension by 4, so 8 floats become 2
  // groups.
  TensorList<float32x4, 2> lanes = {Tensor<float32x4>(out4.data(), Shape{8}), Tensor<float32x4>(a4.data(), Shape{8})};
  (_1 = 2.0f + _2).at(lanes, 1);
  // Group 1 covers floats 4 to 7, and the constant 2 is broadcast over them; group 0 keeps its
  // initial zeros.
  EXPECT_EQ(out4, (std::vector<float>{0, 0, 0, 0, 7, 8, 9, 10}));
}

TEST(LaneFunctions, ApplyPerLaneVisitsLanesInOrder) {
  // _mm_setr_ps puts its first argument in lane 0, so the lane numbers below match the written
  // order.
  float32x4 x = _mm_setr_ps(-0.0f, -1.0f, 2.0f, -nan);
  float32x4 r = applyPerLane(laneAbs, x);
  EXPECT_EQ(bitsOf(r[0]), 0u);
  EXPECT_EQ(r[1], 1.0f);
  EXPECT_EQ(r[2], 2.0f);
  // laneAbs clears the sign bit by mask, which works for a NaN too.
  EXPECT_TRUE(std::isnan(r[3]) && !std::signbit(r[3]));

  std::vector<float> seen;
  // A callable with a side effect makes the visiting order observable, which the returned lanes
  // alone could not show.
  std::function<float(const float&, const float&)> record = [&](const float& a, const float& b) {
    seen.push_back(a);
    return a * b;
  };
  float32x4 p = applyPerLane(record, _mm_setr_ps(1, 2, 3, 4), float32x4(10.0f));
  // Also shows that the function ran exactly once per lane.
  EXPECT_EQ(seen, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(p[3], 40.0f);
}

}  // namespace
}  // namespace functional
}  // namespace valtren
