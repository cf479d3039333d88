/*
 * Checks the one-child nodes for values, gradients, hashing, merging and abort messages. Most
 * numeric tests go through a helper that builds a small training graph, runs it forward, seeds the
 * node's gradient and runs backward; the others build the graph themselves because they compare
 * several nodes or inspect shared memory. The length of the last dimension decides whether a
 * one-lane or a four-lane path runs, so several tests repeat an input at two lengths. Merging is
 * tested on nodes added during one build, before a forward run clears the table.
 */
#include "graph/node_operators_unary.h"

#include "common/float16.h"
#include "graph/expression_graph.h"
#include "graph/node_operators_binary.h"

#include "node_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace valtren {
namespace {

using nodetest::add;
using nodetest::expectAbort;
using nodetest::expectNear;
using nodetest::floats;
using nodetest::grads;
using nodetest::values;

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Comparison treats -0 and +0 as equal, so the sign bit has to be read separately.
bool negativeZero(float v) { return v == 0.f && std::signbit(v); }

// Value of a one-child node over `x`, and the child's gradient for a node gradient of `adj`.
struct Outcome {
  std::vector<float> value, gradient;
};
// The input becomes a trainable one-dimensional leaf, so the length of x also picks the path: 3 or
// 7 elements take one lane, 4 or 8 take four. For the element-wise nodes and softmax, adj needs
// one number per input element.
Outcome runUnary(const std::function<Chainable<Tensor>*(Expr)>& make, const std::vector<float>& x,
             const std::vector<float>& adj) {
  auto g = nodetest::training();
  auto in = floats(g, {int(x.size())}, x, true);
  auto y = add(g, make(in));
  g->forward();
  in->setZeroAdjoint();
  // This makes the gradient tensor exist, so that the line below has something to fill with adj.
  y->setZeroAdjoint();
  y->grad()->set(adj);
  y->backward();
  return {values(y), grads(in)};
}

TEST(ScalarNodes, ValuesGradientsAndMemoisation) {
  // The child's gradient is the factor times the node's: 2 times 3 gives 6 at both places,
  // whatever the input was.
  Outcome mult = runUnary([](Expr a) { return new ScalarMultNodeOp(a, 2.f); }, {1, -3}, {3, 3});
  EXPECT_EQ(mult.value, (std::vector<float>{2, -6}));
  EXPECT_EQ(mult.gradient, (std::vector<float>{6, 6}));
  Outcome plus = runUnary([](Expr a) { return new ScalarAddNodeOp(a, -0.5f); }, {1, -3}, {3, 1});
  EXPECT_EQ(plus.value, (std::vector<float>{0.5f, -3.5f}));
  // Adding a constant leaves the gradient as it came, so {3, 1} passes straight through.
  EXPECT_EQ(plus.gradient, (std::vector<float>{3, 1}));

  // Gradients add: factor 2 times 3 on top of 1 gives 7.
  auto g = nodetest::training();
  auto x = floats(g, {1}, {1}, true);
  auto y = add(g, new ScalarMultNodeOp(x, 2.f));
  g->forward();
  x->setZeroAdjoint();
  // The child starts at 1 rather than 0, which tells adding (7) apart from overwriting (6).
  x->grad()->set(1.f);
  y->setZeroAdjoint();
  y->grad()->set(3.f);
  y->backward();
  EXPECT_EQ(grads(x), std::vector<float>{7});

  // The two zeros compare equal, so their hashes must agree as well; otherwise the graph would
  // look under different hashes and miss the merge tested at the end.
  Expr zero(new ScalarAddNodeOp(x, 0.f)), minusZero(new ScalarAddNodeOp(x, -0.f));
  EXPECT_TRUE(zero->equal(minusZero));
  EXPECT_EQ(zero->hash(), minusZero->hash());
  // The same child and the same scalar are not enough: the kind of node counts too.
  EXPECT_FALSE(zero->equal(Expr(new ScalarMultNodeOp(x, 0.f))));
  // NaN differs from itself, so two nodes with a NaN factor are unequal even though they were
  // built alike.
  Expr nanFactor(new ScalarMultNodeOp(x, nan));
  EXPECT_FALSE(nanFactor->equal(Expr(new ScalarMultNodeOp(x, nan))));
  EXPECT_EQ(g->add(Expr(new ScalarAddNodeOp(x, 0.f))), g->add(Expr(new ScalarAddNodeOp(x, -0.f))));
}

TEST(ScalarNodes, ClipSaturatesAndMasksOnBothPaths) {
  // The NaN sits last, so the seven-element run leaves it out and the eight-element run covers it.
  const std::vector<float> x = {-2, -1, -0.5f, 0, 0.5f, 1, 2, nan};
  for(int n : {7, 8}) {  // one lane, four lanes
    std::vector<float> in(x.begin(), x.begin() + n);
    Outcome r = runUnary([](Expr a) { return new ClipNodeOp(a, 1.f); }, in, std::vector<float>(n, 1.f));
    std::vector<float> value = {-1, -1, -0.5f, 0, 0.5f, 1, 1, nan};
    // The gradient passes strictly inside the limits: inputs of exactly -1 and 1 get 0, although
    // their values are unchanged by clipping. NaN passes both its value and its gradient.
    std::vector<float> mask = {0, 0, 1, 1, 1, 0, 0, 1};
    expectNear(r.value, {value.begin(), value.begin() + n}, 0.f);
    EXPECT_EQ(r.gradient, std::vector<float>(mask.begin(), mask.begin() + n));
  }
  // With a limit of 0 no number lies strictly inside, so even the input 0 gets no gradient; NaN
  // still gets 1.
  Outcome zero = runUnary([](Expr a) { return new ClipNodeOp(a, 0.f); }, x, std::vector<float>(8, 1.f));
  for(int i = 0; i < 7; ++i)
    EXPECT_EQ(zero.value[i], 0.f);
  // The input -2 is clipped to the negated limit, and negating 0 gives -0.
  EXPECT_TRUE(negativeZero(zero.value[0]));
  EXPECT_TRUE(std::isnan(zero.value[7]));
  EXPECT_EQ(zero.gradient, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(ScalarNodes, CastConvertsAndItsGradientReplaces) {
  auto g = nodetest::training();
  // Chosen for float16: 1.0009765625 is the next value above 1 and survives exactly, pi is rounded
  // to 3.140625, and 65504 is the largest finite value.
  auto x = floats(g, {3}, {1.0009765625f, 3.14159265f, 65504.f}, true);
  auto half = add(g, new CastNodeOp(x, Type::float16));
  auto back = add(g, new CastNodeOp(half, Type::float32));
  // An int8 target is accepted at construction; the abort comes when the copy runs.
  auto bad = add(g, new CastNodeOp(x, Type::int8));
  EXPECT_EQ(half->valueType(), Type::float16);
  expectAbort([&] { g->forward(); }, "CopyCastTo to type int8 not implemented");

  // The values are checked on a fresh graph, since the first one aborted in the middle of its
  // forward run.
  auto g2 = nodetest::training();
  x = floats(g2, {3}, {1.0009765625f, 3.14159265f, 65504.f}, true);
  back = add(g2, new CastNodeOp(add(g2, new CastNodeOp(x, Type::float16)), Type::float32));
  auto same = add(g2, new CastNodeOp(x, Type::float32));
  g2->forward();
  EXPECT_EQ(values(back), (std::vector<float>{1.0009765625f, 3.140625f, 65504.f}));
  x->setZeroAdjoint();
  // The 9 put here is gone afterwards. The cast's backward step writes its gradient over the
  // child's, where the scalar nodes add to it.
  x->grad()->set(9.f);
  same->setZeroAdjoint();
  same->grad()->set(std::vector<float>{1, 2, 3});
  same->backward();
  EXPECT_EQ(grads(x), (std::vector<float>{1, 2, 3}));

  // Built over an int8 child without complaint; the element-wise frame refuses it when run.
  auto g3 = nodetest::training();
  auto bytes = g3->constant({2}, inits::fromValue(1.f), Type::int8);
  add(g3, new ScalarAddNodeOp(bytes, 1.f));
  expectAbort([&] { g3->forward(); }, "Unsupported type for element-wise operation: int8");
}

TEST(ActivationNodes, ValuesAndGradients) {
  struct Case {
    const char* name;
    std::function<Chainable<Tensor>*(Expr)> make;
    // None of these inputs has a multiple of four elements, so the expected numbers are those of
    // the one-lane path, including 0 for the rectifier of NaN. Sigmoid's gradient is y(1 - y):
    // 0.25 at y = 0.5, and 0 at input 20, where y has rounded to 1. Tanh uses 1 - y * y: 1 -
    // 0.5800 gives 0.4200.
    std::vector<float> x, value, gradient;  // gradient for a node gradient of ones
  } cases[] = {
      {"sigmoid", [](Expr a) { return new SigmoidNodeOp(a); }, {-20, 0, 20},
       {2.0611537e-9f, 0.5f, 1.f}, {2.0611537e-9f, 0.25f, 0.f}},
      {"relu", [](Expr a) { return new ReLUNodeOp(a); }, {-1, -0.f, 0, 2, nan}, {0, 0, 0, 2, 0}, {0, 0, 0, 1, 0}},
      {"prelu", [](Expr a) { return new PReLUNodeOp(a, 0.5f); }, {-10, 0, 3}, {-5, 0, 3}, {0.5f, 0.5f, 1}},
      {"swish", [](Expr a) { return new SwishNodeOp(a, 1.f); }, {0}, {0}, {0.5f}},
      {"tanh", [](Expr a) { return new TanhNodeOp({a}); }, {0, 1}, {0, 0.7615942f}, {1, 0.4199743f}},
  };
  for(auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = runUnary(c.make, c.x, std::vector<float>(c.x.size(), 1.f));
    expectNear(r.value, c.value, 1e-6f);
    expectNear(r.gradient, c.gradient, 1e-6f);
  }
  // The one-lane rectifier turns -0 into +0; four lanes pass it through.
  EXPECT_FALSE(negativeZero(runUnary([](Expr a) { return new ReLUNodeOp(a); }, {-0.f, 1, 1}, {1, 1, 1}).value[0]));
  EXPECT_TRUE(negativeZero(runUnary([](Expr a) { return new ReLUNodeOp(a); }, {-0.f, 1, 1, 1}, {1, 1, 1, 1}).value[0]));
}

TEST(ActivationNodes, NaNAndExtremesDifferBetweenLanes) {
  struct Case {
    const char* name;
    std::function<Chainable<Tensor>*(Expr)> make;
    // One input with the result expected from each path. Sigmoid and tanh carry NaN through in one
    // lane and saturate to 1 in four; the rectifier does the reverse, giving 0 in one lane and NaN
    // in four.
    float x, oneLane, fourLanes;
  } cases[] = {
      {"sigmoid NaN", [](Expr a) { return new SigmoidNodeOp(a); }, nan, nan, 1.f},
      {"tanh NaN", [](Expr a) { return new TanhNodeOp({a}); }, nan, nan, 1.f},
      {"swish NaN", [](Expr a) { return new SwishNodeOp(a, 1.f); }, nan, nan, nan},
      {"relu NaN", [](Expr a) { return new ReLUNodeOp(a); }, nan, 0.f, nan},
      {"sigmoid -100", [](Expr a) { return new SigmoidNodeOp(a); }, -100.f, 3.7200760e-44f, 0.f},
  };
  for(auto& c : cases) {
    SCOPED_TRACE(c.name);
    for(int n : {3, 4}) {
      // The input under test goes first and zeros fill the rest, so the two runs differ in length
      // alone.
      std::vector<float> x(n, 0.f);
      x[0] = c.x;
      float v = runUnary(c.make, x, std::vector<float>(n, 0.f)).value[0];
      // The tolerance is about the smallest step a float can take, which keeps the subnormal
      // 3.72e-44 distinct from 0.
      expectNear({v}, {n == 4 ? c.fourLanes : c.oneLane}, 1e-45f);
    }
  }
}

TEST(ActivationNodes, TanhSumsItsChildren) {
  auto g = nodetest::training();
  std::vector<Expr> children;
  // The expected result is built alongside the children: first the plain sums, then one tanh over
  // each. Taking tanh per child and adding would give other numbers.
  std::vector<float> sum(6, 0.f);
  for(int k = 0; k < 5; ++k) {
    // Five children within 0.3 of zero keep each sum within 1.5, where tanh has not yet flattened
    // out and a missing child would show.
    auto v = nodetest::uniform(6, -0.3f, 0.3f, 40 + k);
    for(int i = 0; i < 6; ++i)
      sum[i] += v[i];
    children.push_back(floats(g, {2, 3}, v));
  }
  auto y = add(g, new TanhNodeOp(children));
  g->forward();
  for(auto& s : sum)
    s = std::tanh(s);
  expectNear(values(y), sum, 1e-6f);
  // Sizes 2 and 3 clash on both axes and neither is 1, so broadcasting cannot reconcile them. The
  // abort comes from the constructor, before any graph run.
  expectAbort([&] { TanhNodeOp({children[0], floats(g, {3, 2}, std::vector<float>(6, 0.f))}); },
              "Shapes shape=2x3 size=6 and shape=3x2 size=6 cannot be broadcasted");

  // The factor belongs to a swish node's identity: equal factors give equal nodes and equal
  // hashes, while 1 and 1.702 stay apart.
  Expr one(new SwishNodeOp(children[0], 1.f));
  EXPECT_TRUE(one->equal(Expr(new SwishNodeOp(children[0], 1.f))));
  EXPECT_EQ(one->hash(), Expr(new SwishNodeOp(children[0], 1.f))->hash());
  EXPECT_FALSE(one->equal(Expr(new SwishNodeOp(children[0], 1.702f))));
}

TEST(MathNodes, ValuesAndGradients) {
  struct Case {
    const char* name;
    std::function<Chainable<Tensor>*(Expr)> make;
    // Gradients for an adjoint of one. Square root gives 1 / (2y): input 4 has y = 2, hence 0.25.
    // With an epsilon of 1, input 3 becomes sqrt(3 + 1) = 2 and again 0.25. Square gives 2x, so -3
    // yields -6, and abs gives 0 at 0, where it has no slope.
    std::vector<float> x, value, gradient;
  } cases[] = {
      {"log", [](Expr a) { return new LogNodeOp(a); }, {1, 2.7182817f}, {0, 1}, {1, 0.3678795f}},
      {"exp", [](Expr a) { return new ExpNodeOp(a); }, {0, 1}, {1, 2.7182817f}, {1, 2.7182817f}},
      {"sin", [](Expr a) { return new SinNodeOp(a); }, {0, 1.5707964f}, {0, 1}, {1, 0}},
      {"sqrt", [](Expr a) { return new SqrtNodeOp(a, 0.f); }, {4, 9}, {2, 3}, {0.25f, 0.1666667f}},
      {"sqrt eps", [](Expr a) { return new SqrtNodeOp(a, 1.f); }, {3}, {2}, {0.25f}},
      {"square", [](Expr a) { return new SquareNodeOp(a); }, {-3}, {9}, {-6}},
      {"negate", [](Expr a) { return new NegNodeOp(a); }, {2, -0.5f}, {-2, 0.5f}, {-1, -1}},
      {"abs", [](Expr a) { return new AbsNodeOp(a); }, {-2, 0, 3}, {2, 0, 3}, {-1, 0, 1}},
  };
  for(auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = runUnary(c.make, c.x, std::vector<float>(c.x.size(), 1.f));
    expectNear(r.value, c.value, 1e-6f);
    expectNear(r.gradient, c.gradient, 1e-6f);
  }
}

TEST(MathNodes, LanesAgreeExceptForTheSignOfANegatedZero) {
  // The short input is a prefix of the long one, so its results can be compared with the first
  // three of the other run.
  std::vector<float> x4 = {0.25f, 4.f, 0.f, 9.f}, x3 = {0.25f, 4.f, 0.f};
  std::function<Chainable<Tensor>*(Expr)> exact[] = {[](Expr a) { return new SquareNodeOp(a); },
                                                     [](Expr a) { return new AbsNodeOp(a); },
                                                     [](Expr a) { return new SqrtNodeOp(a, 0.f); }};
  for(auto& make : exact) {
    auto four = runUnary(make, x4, {1, 1, 1, 1}).value;
    // No tolerance here: square, abs and square root have to give equal floats on both paths.
    EXPECT_EQ(runUnary(make, x3, {1, 1, 1}).value, std::vector<float>(four.begin(), four.begin() + 3));
  }
  auto negate = [](Expr a) { return new NegNodeOp(a); };
  // Index 2 holds +0. One lane turns it into -0, four lanes leave +0; an equality test would not
  // notice the difference.
  EXPECT_TRUE(negativeZero(runUnary(negate, x3, {1, 1, 1}).value[2]));
  EXPECT_FALSE(negativeZero(runUnary(negate, x4, {1, 1, 1, 1}).value[2]));

  auto g = nodetest::training();
  auto a = floats(g, {2}, {1, 2});
  // An epsilon of -0 merges with 0, but 1e-6 makes a separate node.
  EXPECT_EQ(g->add(Expr(new SqrtNodeOp(a, 0.f))), g->add(Expr(new SqrtNodeOp(a, -0.f))));
  EXPECT_NE(g->add(Expr(new SqrtNodeOp(a, 0.f))), g->add(Expr(new SqrtNodeOp(a, 1e-6f))));
  EXPECT_EQ(g->add(Expr(new LogNodeOp(a))), g->add(Expr(new LogNodeOp(a))));
}

TEST(SoftmaxNodes, NormaliseRowsWithoutOverflow) {
  struct Case {
    Shape shape;
    // Each row along the last axis is normalised by itself. The exponential of 1000 is infinite in
    // float, so 0.5 for the pair of thousands cannot come from raw exponentials. Rows of one
    // element give 1, and log 0, whatever the input. The four-element row covers the four-lane
    // path.
    std::vector<float> x, softmax, logSoftmax;
  } cases[] = {
      {{3}, {1, 2, 3}, {0.0900306f, 0.2447285f, 0.6652410f}, {-2.4076060f, -1.4076060f, -0.4076060f}},
      {{2}, {1000, 1000}, {0.5f, 0.5f}, {-0.6931472f, -0.6931472f}},
      {{2, 1}, {5, -7}, {1, 1}, {0, 0}},
      {{1, 4}, {0, 0, 0, 0}, {0.25f, 0.25f, 0.25f, 0.25f}, {-1.3862944f, -1.3862944f, -1.3862944f, -1.3862944f}},
  };
  for(auto& c : cases) {
    auto g = nodetest::training();
    auto x = floats(g, c.shape, c.x);
    auto s = add(g, new SoftmaxNodeOp(x));
    auto l = add(g, new LogSoftmaxNodeOp(x));
    g->forward();
    expectNear(values(s), c.softmax, 1e-6f);
    expectNear(values(l), c.logSoftmax, 1e-6f);
  }
  Outcome soft = runUnary([](Expr a) { return new SoftmaxNodeOp(a); }, {0, 0}, {1, 0});
  // Softmax backward gives p * (adj - sum(adj * p)). Both p are 0.5 and the sum is 0.5, so the
  // results are 0.5 * 0.5 = 0.25 and 0.5 * -0.5 = -0.25.
  expectNear(soft.gradient, {0.25f, -0.25f}, 1e-7f);
  Outcome logSoft = runUnary([](Expr a) { return new LogSoftmaxNodeOp(a); }, {0, 0}, {1, 0});
  // Log-softmax backward gives adj - p * sum(adj): 1 - 0.5 = 0.5 and 0 - 0.5 = -0.5.
  expectNear(logSoft.gradient, {0.5f, -0.5f}, 1e-7f);

  auto g = nodetest::training();
  auto half = add(g, new CastNodeOp(floats(g, {2}, {1, 2}), Type::float16));
  // A float16 child is accepted at construction; the run aborts when the data is requested as
  // float32.
  add(g, new SoftmaxNodeOp(half));
  expectAbort([&] { g->forward(); }, "Requested type (float32) and underlying type (float16) do not match");
}

TEST(ReduceNode, EveryReductionAlongEitherAxis) {
  const float lowest = -3.4028235e38f, largest = 3.4028235e38f;
  struct Case {
    ReductionOpCode op;
    Shape shape;
    int axis;
    std::vector<float> x, value;
    // The reduced axis stays with size 1, so 2x3 becomes 2x1 along axis 1 or -1 and 1x3 along axis
    // 0. The root mean square of 3 and 4 is sqrt(25 / 2) = 3.5355, and the log-sum of two
    // thousands is 1000 + ln 2, which a plain exponential would overflow.
    Shape result;
  } cases[] = {
      {ReductionOpCode::sum, {2, 3}, -1, {1, 2, 3, 4, 5, 6}, {6, 15}, {2, 1}},
      {ReductionOpCode::sum, {2, 3}, 0, {1, 2, 3, 4, 5, 6}, {5, 7, 9}, {1, 3}},
      {ReductionOpCode::mean, {2, 3}, 1, {1, 2, 3, 4, 5, 6}, {2, 5}, {2, 1}},
      {ReductionOpCode::max, {2, 3}, 1, {1, 2, 3, 4, 5, 6}, {3, 6}, {2, 1}},
      {ReductionOpCode::min, {2, 3}, 0, {1, 2, 3, 4, 5, 6}, {1, 2, 3}, {1, 3}},
      {ReductionOpCode::rms, {2}, 0, {3, 4}, {3.5355339f}, {1}},
      {ReductionOpCode::meanSqr, {2}, 0, {3, 4}, {12.5f}, {1}},
      {ReductionOpCode::prod, {3}, 0, {2, 3, 4}, {24}, {1}},
      {ReductionOpCode::logSumExp, {2}, 0, {0, 0}, {0.6931472f}, {1}},
      {ReductionOpCode::logSumExp, {2}, 0, {1000, 1000}, {1000.6931f}, {1}},
      // Folds start from the finite extremes, so a row of infinities stays finite.
      {ReductionOpCode::max, {2}, 0, {-inf, -inf}, {lowest}, {1}},
      {ReductionOpCode::min, {2}, 0, {inf, inf}, {largest}, {1}},
      // An axis of size 1 keeps the values.
      {ReductionOpCode::rms, {2, 1}, 1, {-3, 2}, {3, 2}, {2, 1}},
      {ReductionOpCode::logSumExp, {2, 1}, -1, {-3, 2}, {-3, 2}, {2, 1}},
  };
  for(auto& c : cases) {
    auto g = nodetest::training();
    auto y = add(g, new ReduceNodeOp(floats(g, c.shape, c.x), c.axis, c.op));
    g->forward();
    EXPECT_EQ(y->shape(), c.result) << y->type();
    // Floats near 1000 are about 6e-5 apart, so a tighter tolerance would be too strict for the
    // 1000.6931 row.
    expectNear(values(y), c.value, 1e-4f);
  }
}

TEST(ReduceNode, GradientsAndTheMissingProductGradient) {
  struct Case {
    ReductionOpCode op;
    Shape shape;
    int axis;
    // The adjoint has one number per reduced row and spreads back over that row, as in the sum
    // case: 1 to the first three inputs, 2 to the last three. Tied maxima both get the full
    // gradient instead of sharing it. For rms the gradient is x / (n * y): 3 / (2 * 3.5355) =
    // 0.4243.
    std::vector<float> x, adj, gradient;
  } cases[] = {
      {ReductionOpCode::max, {3}, 0, {1, 5, 5}, {1}, {0, 1, 1}},
      {ReductionOpCode::sum, {2, 3}, 1, {1, 2, 3, 4, 5, 6}, {1, 2}, {1, 1, 1, 2, 2, 2}},
      {ReductionOpCode::logSumExp, {2}, 0, {0, 0}, {1}, {0.5f, 0.5f}},
      {ReductionOpCode::meanSqr, {2}, 0, {3, 4}, {1}, {3, 4}},
      {ReductionOpCode::rms, {2}, 0, {3, 4}, {1}, {0.4242641f, 0.5656854f}},
      {ReductionOpCode::mean, {2}, 0, {3, 4}, {1}, {0.5f, 0.5f}},
  };
  for(auto& c : cases) {
    auto g = nodetest::training();
    auto x = floats(g, c.shape, c.x, true);
    auto y = add(g, new ReduceNodeOp(x, c.axis, c.op));
    EXPECT_TRUE(y->backwardOps().empty());  // no gradient tensor yet
    g->forward();
    x->setZeroAdjoint();
    y->setZeroAdjoint();
    y->grad()->set(c.adj);
    y->backward();
    expectNear(grads(x), c.gradient, 1e-6f);
  }
  auto g = nodetest::training();
  auto x = floats(g, {2}, {2, 3}, true);
  auto prod = add(g, new ReduceNodeOp(x, 0, ReductionOpCode::prod));
  g->forward();
  // The loop above found backwardOps empty while no gradient tensor existed, so the seed comes
  // first to reach the op-code check.
  prod->setOneAdjoint();
  expectAbort([&] { prod->backwardOps(); }, "Unexpected reduction op-code 6");
  // The constructor takes an op-code outside the enumeration; the abort comes when the type name
  // or the forward operations are asked for.
  Expr unknown(new ReduceNodeOp(x, 0, static_cast<ReductionOpCode>(9)));
  expectAbort([&] { unknown->type(); }, "Unexpected reduction op-code 9");
  expectAbort([&] { unknown->forwardOps(); }, "Unexpected reduction op-code 9");
}

TEST(ReduceNode, AxesAreCheckedAndStoredNormalised) {
  auto g = nodetest::training();
  auto x = floats(g, {2, 3}, std::vector<float>(6, 1.f));
  // The axis is stored as counted from the front, so -1 and 1 give one node on a two-dimensional
  // child.
  EXPECT_EQ(g->add(Expr(new ReduceNodeOp(x, -1, ReductionOpCode::sum))),
            g->add(Expr(new ReduceNodeOp(x, 1, ReductionOpCode::sum))));
  EXPECT_NE(g->add(Expr(new ReduceNodeOp(x, 0, ReductionOpCode::sum))),
            g->add(Expr(new ReduceNodeOp(x, 1, ReductionOpCode::sum))));
  EXPECT_NE(g->add(Expr(new ReduceNodeOp(x, 1, ReductionOpCode::max))),
            g->add(Expr(new ReduceNodeOp(x, 1, ReductionOpCode::sum))));
  // For two dimensions the valid axes are -2 to 1. Both neighbours of that range abort in the
  // constructor, each with its own message.
  expectAbort([&] { ReduceNodeOp(x, 2, ReductionOpCode::sum); },
              "Index 2 is out of bounds, shape shape=2x3 size=6 has 2 dimension");
  expectAbort([&] { ReduceNodeOp(x, -3, ReductionOpCode::sum); },
              "Negative index -3 is out of bounds, shape shape=2x3 size=6 has 2 dimension");
}

TEST(ViewNodes, ReshapeSharesTheChildsMemory) {
  auto g = nodetest::training();
  auto x = floats(g, {2, 3}, {1, 2, 3, 4, 5, 6});
  auto r = add(g, new ReshapeNodeOp(x, {3, 2}));
  auto flat = add(g, new ReshapeNodeOp(x, {6}));
  // Memoisation holds within one build, before the forward run clears the table.
  EXPECT_EQ(g->add(Expr(new ReshapeNodeOp(x, {3, 2}))), r);
  EXPECT_NE(g->add(Expr(new ReshapeNodeOp(x, {1, 6}))), r);
  g->forward();
  // The child is overwritten after the forward run and nothing is run again, so the reversed
  // numbers can reach the reshaped node through shared memory alone.
  x->val()->set(std::vector<float>{6, 5, 4, 3, 2, 1});
  EXPECT_EQ(values(r), (std::vector<float>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(r->val()->shape(), Shape({3, 2}));
  EXPECT_EQ(r->val()->data(), x->val()->data());
  EXPECT_EQ(values(flat).size(), 6u);
  expectAbort([&] { ReshapeNodeOp(x, {4, 2}); },
              "Reshape must not change the number of elements (from shape=2x3 size=6 to shape=4x2 size=8)");
}

TEST(ViewNodes, SliceBoundsAreNormalisedAndChecked) {
  auto g = nodetest::training();
  auto x = floats(g, {1, 5, 4}, nodetest::uniform(20, -1.f, 1.f, 3));
  auto matrix = floats(g, {2, 5}, std::vector<float>(10, 1.f));
  // One step along axis 1 covers 4 floats, or 16 bytes. Starting at index 1 gives offset 16, and
  // taking two steps gives size 32.
  SliceViewNodeOp middle(x, 1, Slice(1, 3));
  EXPECT_EQ(middle.shape(), Shape({1, 2, 4}));
  EXPECT_EQ(middle.byteOffset(), 16);
  EXPECT_EQ(middle.byteSize(), 32);
  // Negative positions count from the end: axis -2 of three is 1, begin -2 of five is 3, and the
  // open end becomes 5.
  SliceViewNodeOp tail(x, -2, Slice(-2, Slice::END));
  EXPECT_EQ(tail.slice(), Slice(3, 5));
  EXPECT_EQ(tail.axis(), 1);
  // Taking all five columns keeps the two rows contiguous, so this slice is allowed although the
  // leading dimension is not 1.
  EXPECT_EQ(SliceViewNodeOp(matrix, 1, Slice(0, 5)).shape(), Shape({2, 5}));

  struct Case {
    Expr child;
    int axis;
    Slice slice;
    // The messages quote bounds after normalising, so a begin of -7 on an axis of 5 is reported as
    // -2. Columns 1 to 3 of the 2x5 matrix are refused because the two rows would leave a gap
    // between them.
    std::string message;
  } cases[] = {
      {matrix, 1, Slice(1, 3), "Non-consecutive slices are presently not supported by sliceView()"},
      {x, 1, Slice(0, 4, 2), "Strides other than 1 are presently not supported by sliceView()"},
      {x, 1, Slice(0, 5, 2), "Strides other than 1 are presently not supported by sliceView()"},
      // The view has to stay inside the child's memory.
      {x, 1, Slice(1, 7), "Slice from 1 to 7 does not lie within axis 1 of shape=1x5x4 size=20"},
      {x, 1, Slice(-7, 2), "Slice from -2 to 2 does not lie within axis 1 of shape=1x5x4 size=20"},
      {x, 1, Slice(3, 2), "Slice from 3 to 2 does not lie within axis 1 of shape=1x5x4 size=20"},
      {x, -4, Slice(0, 1), "Negative index -4 is out of bounds, shape shape=1x5x4 size=20 has 3 dimension"},
  };
  for(auto& c : cases)
    expectAbort([&] { SliceViewNodeOp(c.child, c.axis, c.slice); }, c.message);
}

TEST(ViewNodes, SliceOffByOneFloatRunsElementWiseAndSoftmax) {
  // A slice starting one float into its child: its data is not 16-byte aligned, yet its last
  // dimension of 4 sends it down the four-lane paths.
  auto g = nodetest::training();
  std::vector<float> v = nodetest::uniform(6, -2.f, 2.f, 11);
  auto x = floats(g, {1, 6}, v);
  auto view = add(g, new SliceViewNodeOp(x, 1, Slice(1, 5)));
  // The same four numbers in memory of their own serve as the reference.
  auto copy = floats(g, {1, 4}, {v.begin() + 1, v.begin() + 5});
  Expr fromView[] = {add(g, new ExpNodeOp(view)), add(g, new PlusNodeOp(view, view)), add(g, new SoftmaxNodeOp(view)),
                     add(g, new TanhNodeOp({view}))};
  Expr fromCopy[] = {add(g, new ExpNodeOp(copy)), add(g, new PlusNodeOp(copy, copy)), add(g, new SoftmaxNodeOp(copy)),
                     add(g, new TanhNodeOp({copy}))};
  g->forward();
  // The view starts one float, 4 bytes, into the child. A remainder of 4 proves the setup: the
  // data really is misaligned and was not copied elsewhere.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view->val()->data()) % 16, 4u);
  for(int i = 0; i < 4; ++i)
    EXPECT_EQ(values(fromView[i]), values(fromCopy[i]));
}

TEST(ViewNodes, ClipGradientClipsWhatTheChildAccumulated) {
  auto g = nodetest::training();
  auto x = floats(g, {4}, {1, 2, 3, 4}, true);
  auto clipped = add(g, new ClipGradientNodeOp(x, 1.f));
  g->forward();
  EXPECT_EQ(values(clipped), (std::vector<float>{1, 2, 3, 4}));
  clipped->setZeroAdjoint();
  // The forward value passes through unchanged, and the limit of 1 applies on the way back: -3
  // becomes -1 and 2 becomes 1, while 0.5 and 0 stay. The child gets no adjoint call of its own,
  // yet holds these numbers afterwards.
  clipped->grad()->set(std::vector<float>{0.5f, -3, 2, 0});
  clipped->backward();
  EXPECT_EQ(grads(x), (std::vector<float>{0.5f, -1, 1, 0}));
}

TEST(TransposeNode, PermutesAxesAndChecksThem) {
  auto g = nodetest::training();
  auto x = floats(g, {2, 3}, {1, 2, 3, 4, 5, 6}, true);
  auto t = add(g, new TransposeNodeOp(x, {1, 0}));
  // A negative entry counts from the end.
  EXPECT_EQ(g->add(Expr(new TransposeNodeOp(x, {-1, 0}))), t);
  g->forward();
  EXPECT_EQ(t->shape(), Shape({3, 2}));
  EXPECT_EQ(values(t), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  x->setZeroAdjoint();
  t->setZeroAdjoint();
  // Read as 3x2, this gradient is [1 2] [3 4] [5 6]; transposed back to the child's 2x3 layout it
  // is [1 3 5] [2 4 6].
  t->grad()->set(std::vector<float>{1, 2, 3, 4, 5, 6});
  t->backward();
  EXPECT_EQ(grads(x), (std::vector<float>{1, 3, 5, 2, 4, 6}));

  auto x4 = floats(g, {2, 3, 4, 5}, std::vector<float>(120, 0.f));
  // Swapping the two middle axes undoes itself, so the inverse equals the given order.
  TransposeNodeOp heads(x4, {0, 2, 1, 3});
  EXPECT_EQ(heads.shape(), Shape({2, 4, 3, 5}));
  EXPECT_EQ(heads.inverseAxes(), (std::vector<int>{0, 2, 1, 3}));
  auto x3 = floats(g, {2, 3, 4}, std::vector<float>(24, 0.f));
  // A case where the inverse differs from the order: axis 2 went to position 0, axis 0 to 1 and
  // axis 1 to 2, so reading by axis gives {1, 2, 0}.
  EXPECT_EQ(TransposeNodeOp(x3, {2, 0, 1}).inverseAxes(), (std::vector<int>{1, 2, 0}));

  expectAbort([&] { TransposeNodeOp(x3, {1, 0}); }, "Shape and transpose axes have different number of dimensions");
  // The inverse is written at the given positions: anything but a permutation is refused.
  expectAbort([&] { TransposeNodeOp(x, {0, 0}); },
              "Transpose axes 0, 0 are not a permutation of the axes of shape=2x3 size=6");
  // An axis past the end and one still negative after adding the rank (-3 + 2 = -1) are both
  // refused, and the message shows the axes as they were passed.
  expectAbort([&] { TransposeNodeOp(x, {0, 2}); },
              "Transpose axes 0, 2 are not a permutation of the axes of shape=2x3 size=6");
  expectAbort([&] { TransposeNodeOp(x, {-3, 0}); },
              "Transpose axes -3, 0 are not a permutation of the axes of shape=2x3 size=6");
}

TEST(ShiftNode, MovesTheFlatTensorAndPads) {
  struct Case {
    // The shift is turned into a flat offset: one column is 1 element, one row of this 2x3 input
    // is 3. A column shift therefore crosses rows, and the 3 that ended the first row starts the
    // second. Positive shifts pad at the front, negative ones at the end.
    Shape shift;
    std::vector<float> value;
  } cases[] = {{{0, 1}, {0, 1, 2, 3, 4, 5}}, {{1}, {0, 0, 0, 1, 2, 3}}, {{-1}, {4, 5, 6, 0, 0, 0}}};
  for(auto& c : cases) {
    auto g = nodetest::training();
    auto x = floats(g, {2, 3}, {1, 2, 3, 4, 5, 6}, true);
    auto y = add(g, new ShiftNodeOp(x, c.shift, 0.f));
    g->forward();
    EXPECT_EQ(values(y), c.value);
    x->setZeroAdjoint();
    y->setOneAdjoint();
    y->backward();
    if(c.shift == Shape({0, 1})) {
      // The last input was pushed out of the result, so it gets no gradient; the other five get
      // one each.
      EXPECT_EQ(grads(x), (std::vector<float>{1, 1, 1, 1, 1, 0}));
    }
  }
  auto g = nodetest::training();
  auto x = floats(g, {2, 3}, std::vector<float>(6, 1.f));
  // Padding with 0 or -0 gives one node, while different shifts stay apart.
  EXPECT_EQ(g->add(Expr(new ShiftNodeOp(x, {1}, 0.f))), g->add(Expr(new ShiftNodeOp(x, {1}, -0.f))));
  EXPECT_NE(g->add(Expr(new ShiftNodeOp(x, {1}, 0.f))), g->add(Expr(new ShiftNodeOp(x, {0, 1}, 0.f))));
}

}  // namespace
}  // namespace valtren
