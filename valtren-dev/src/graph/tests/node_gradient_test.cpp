// Backward closures of every differentiable node class against central finite differences of the
// node's own forward value. The loss is sum(w * y) for a random w, accumulated in double; each
// difference is taken twice (h and h / 2) so that an element sitting next to a kink (max, clip,
// abs, top-k ranks) is recognised and skipped instead of failing the check.

#include "graph/expression_graph.h"
#include "graph/node_operators_binary.h"
#include "graph/node_operators_tuple.h"
#include "graph/node_operators_unary.h"

#include "node_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace valtren {
namespace {

using nodetest::add;
using nodetest::Graph;
using Inputs = std::vector<Expr>;
using Builder = std::function<Expr(const Graph&, const Inputs&)>;

// One gradient check. The test makes one input per shape, with values between lo and hi, and
// passes them to build in the same order. The entries of written are positions in shapes: {2}
// names the third input, as for the bias of the affine cases.
struct GradCase {
  std::string name;
  std::vector<Shape> shapes;  // the trainable float inputs, in order
  Builder build;
  // The difference step can leave this range by 0.01, so a function with a restricted domain needs
  // a margin: from 0.5 the lowest value tried is 0.49.
  float lo = -2.f, hi = 2.f;  // range of the input values
  // Inputs whose gradient the node writes instead of adding to it.
  std::vector<int> written = {};
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const GradCase& c) { return out << c.name; }

// For node classes whose constructor takes the whole input list first: node<ConcatenateNodeOp>(-1)
// builds new ConcatenateNodeOp(x, -1). The arguments are captured by value because the builder
// runs long after this call has returned.
template <class T, class... Args> Builder node(Args... args) {
  return [=](const Graph& g, const Inputs& x) -> Expr { return g->add(Expr(new T(x, args...))); };
}

// Makes each unary function run with a last dimension of 3 and one of 4, for the same two paths as
// the binary cases below.
std::vector<GradCase> unaryCases(const std::string& name, std::function<Expr(const Graph&, Expr)> f,
                                 float lo = -2.f, float hi = 2.f) {
  Builder b = [f](const Graph& g, const Inputs& x) { return f(g, x[0]); };
  return {{name + "_3", {{2, 3}}, b, lo, hi}, {name + "_4", {{2, 4}}, b, lo, hi}};
}

// Broadcast along rows with a last dimension of 3 (one-lane path) and along the middle axis with
// a last dimension of 4 (four-lane path).
std::vector<GradCase> binaryCases(const std::string& name, std::function<Expr(const Graph&, Expr, Expr)> f,
                                  float lo = -2.f, float hi = 2.f) {
  Builder b = [f](const Graph& g, const Inputs& x) { return f(g, x[0], x[1]); };
  // In the first case each of the 3 elements of the second operand serves 2 rows, so its gradient
  // is a sum of two contributions. The swapped case broadcasts the first operand instead, which
  // reaches the other operand's backward closure.
  return {{name + "_3", {{2, 3}, {3}}, b, lo, hi},
          {name + "_4", {{2, 2, 4}, {2, 1, 4}}, b, lo, hi},
          {name + "_swapped", {{1, 3}, {2, 3}}, b, lo, hi}};
}

// Adapts a two-operand node class to the function type binaryCases expects; a class that needs
// more constructor arguments needs its own lambda.
template <class T> std::function<Expr(const Graph&, Expr, Expr)> binary() {
  return [](const Graph& g, Expr a, Expr b) { return add(g, new T(a, b)); };
}

// The shapes in the case list are those before transposition: dot_tn stores A as {3, 2} and
// multiplies it as 2 x 3 with a 3 x 4 B.
Builder dot(bool ta, bool tb, float factor) {
  return [=](const Graph& g, const Inputs& x) { return add(g, new DotNodeOp(x[0], x[1], ta, tb, factor)); };
}

// onesRows: the rows of the ones column; the affine creator counts the rows of A, which differs
// from the value's rows when A is transposed.
Builder affine(bool ta, bool tb, float factor, int onesRows) {
  return [=](const Graph& g, const Inputs& x) {
    // The ones column is made here and is not among the inputs in x, so the test neither perturbs
    // it nor checks a gradient for it.
    Expr ones = g->ones({onesRows, 1});
    return add(g, new AffineNodeOp({x[0], x[1], x[2], ones}, ta, tb, factor));
  };
}

Builder bdot(bool ta, bool tb, float factor) {
  return [=](const Graph& g, const Inputs& x) { return add(g, new DotBatchedNodeOp(x[0], x[1], ta, tb, factor)); };
}

Builder reduce(int axis, ReductionOpCode op) {
  return [=](const Graph& g, const Inputs& x) { return add(g, new ReduceNodeOp(x[0], axis, op)); };
}

// The names become parts of the gtest test names, so each must be unique and consist of letters,
// digits and underscores.
std::vector<GradCase> allCases() {
  std::vector<GradCase> cases = {
      // Matrix products, every transposition, a leading axis on A and a factor.
      {"dot_nn", {{2, 3}, {3, 4}}, dot(false, false, 1.f)},
      {"dot_tn", {{3, 2}, {3, 4}}, dot(true, false, 1.f)},
      {"dot_nt", {{2, 3}, {4, 3}}, dot(false, true, 1.f)},
      {"dot_tt", {{3, 2}, {4, 3}}, dot(true, true, 0.5f)},
      {"dot_leading", {{2, 2, 3}, {3, 4}}, dot(false, false, 0.5f)},
      {"affine_nn", {{2, 3}, {3, 4}, {1, 4}}, affine(false, false, 0.5f, 2), -2.f, 2.f, {2}},
      {"affine_nt", {{2, 3}, {4, 3}, {1, 4}}, affine(false, true, 1.f, 2), -2.f, 2.f, {2}},
      {"affine_tn", {{3, 2}, {3, 3}, {1, 3}}, affine(true, false, 1.f, 2), -2.f, 2.f, {2}},
      {"affine_tn_onesOfA", {{3, 2}, {3, 4}, {1, 4}}, affine(true, false, 1.f, 3), -2.f, 2.f, {2}},
      {"affine_tt_onesOfA", {{4, 2}, {3, 4}, {1, 3}}, affine(true, true, 2.f, 4), -2.f, 2.f, {2}},
      {"bdot_nn", {{2, 3, 4}, {2, 4, 3}}, bdot(false, false, 1.f)},
      {"bdot_tn", {{2, 4, 3}, {2, 4, 3}}, bdot(true, false, 1.f)},
      {"bdot_nt", {{2, 3, 4}, {2, 3, 4}}, bdot(false, true, 0.5f)},
      {"bdot_tt", {{2, 4, 3}, {2, 3, 4}}, bdot(true, true, 1.f)},
      // A broadcast operand serves several products: its gradient is their sum. B broadcast over
      // beams is the attention pattern; a batch of 2 repeating over 4 and a rank-2 operand too.
      {"bdot_broadcast_a", {{1, 3, 4}, {3, 4, 2}}, bdot(false, false, 1.f)},
      {"bdot_broadcast_b_nt", {{3, 2, 4}, {1, 5, 4}}, bdot(false, true, 0.5f)},
      {"bdot_broadcast_a_tt", {{1, 4, 3}, {2, 2, 4}}, bdot(true, true, 1.f)},
      {"bdot_broadcast_b_tn", {{4, 4, 3}, {2, 4, 2}}, bdot(true, false, 1.f)},
      {"bdot_broadcast_rank2_a", {{3, 4}, {2, 2, 4, 3}}, bdot(false, false, 1.f)},
      {"scalar_product_rows", {{2, 3}, {1, 3}},
       [](const Graph& g, const Inputs& x) { return add(g, new ScalarProductNodeOp(x[0], x[1], -1)); }},
      {"scalar_product_columns", {{2, 4}, {2, 4}},
       [](const Graph& g, const Inputs& x) { return add(g, new ScalarProductNodeOp(x[0], x[1], 0)); }},

      // Selections; repeated indices accumulate.
      {"rows_3", {{4, 3}},
       [](const Graph& g, const Inputs& x) { return add(g, new RowsNodeOp(x[0], nodetest::indices(g, {3}, {2, 0, 2}))); }},
      {"rows_4", {{3, 4}},
       [](const Graph& g, const Inputs& x) { return add(g, new RowsNodeOp(x[0], nodetest::indices(g, {2}, {1, 1}))); }},
      {"cols_3", {{2, 5}},
       [](const Graph& g, const Inputs& x) { return add(g, new ColsNodeOp(x[0], nodetest::indices(g, {3}, {4, 0, 4}))); }},
      {"cols_4", {{3, 4}},
       [](const Graph& g, const Inputs& x) { return add(g, new ColsNodeOp(x[0], nodetest::indices(g, {2}, {3, 1}))); }},
      // History rows picked, one of them twice, with a step appended.
      {"rows_append", {{3, 2, 2, 3}, {4, 2, 1, 3}},
       [](const Graph& g, const Inputs& x) {
         // Index 2 occurs twice, so history row 2 must collect the gradient of output rows 0 and
         // 2, while rows 0 and 1 each serve one output row.
         return add(g, new RowsAppendNodeOp(x[0], nodetest::indices(g, {4}, {2, 0, 2, 1}), x[1]));
       }},
      {"gather_3", {{2, 3}},
       [](const Graph& g, const Inputs& x) {
         // Row 0 reads its column 0 twice and row 1 reads columns 2 and 1. The gradient at (0, 0)
         // is therefore a sum of two weights, and elements that are not read, such as (0, 1), must
         // keep their starting gradient.
         return add(g, new GatherNodeOp(x[0], 1, nodetest::indices(g, {2, 2}, {0, 0, 2, 1})));
       }},
      {"gather_4_broadcast", {{2, 4}},
       [](const Graph& g, const Inputs& x) {
         // One row of indices serves both data rows, so columns 3 and 0 are taken from each.
         return add(g, new GatherNodeOp(x[0], -1, nodetest::indices(g, {1, 2}, {3, 0})));
       }},
      {"gather_axis0", {{3, 4}},
       [](const Graph& g, const Inputs& x) {
         // The first output row takes data rows 2, 0, 1, 2 for columns 0 to 3 and the second takes
         // 0, 0, 1, 1. Columns 1 and 2 thus read one element twice.
         return add(g, new GatherNodeOp(x[0], 0, nodetest::indices(g, {2, 4}, {2, 0, 1, 2, 0, 0, 1, 1})));
       }},

      {"cross_entropy_3", {{2, 3}},
       [](const Graph& g, const Inputs& x) {
         // The class indices are not listed in the shapes: they are not differentiable, so only
         // the scores are perturbed.
         return add(g, new CrossEntropyNodeOp(x[0], nodetest::indices(g, {2}, {2, 0}), 0.1f));
       }},
      {"cross_entropy_4", {{2, 2, 4}},
       [](const Graph& g, const Inputs& x) {
         return add(g, new CrossEntropyNodeOp(x[0], nodetest::indices(g, {2, 2}, {3, 0, 1, 2}), 0.f));
       }},
      {"concat_last", {{2, 3}, {2, 4}}, node<ConcatenateNodeOp>(-1)},
      {"concat_first", {{2, 4}, {1, 4}}, node<ConcatenateNodeOp>(0)},
      {"concat_middle", {{1, 2, 3}, {1, 1, 3}}, node<ConcatenateNodeOp>(1)},
      {"layer_norm_4", {{2, 4}, {4}, {4}}, node<LayerNormalizationOp>(1e-5f), 0.5f, 2.f},
      {"layer_norm_3_single_gain", {{2, 3}, {1}}, node<LayerNormalizationOp>(1e-5f), 0.5f, 2.f},
      {"highway_3", {{2, 3}, {2, 3}, {2, 3}}, node<HighwayNodeOp>()},
      {"highway_4", {{2, 4}, {2, 4}, {2, 4}}, node<HighwayNodeOp>()},

      {"tanh_two_broadcast", {{2, 3}, {3}}, node<TanhNodeOp>()},
      {"tanh_three", {{2, 4}, {1, 4}, {2, 4}}, node<TanhNodeOp>()},
      {"tanh_five", {{2, 3}, {2, 3}, {3}, {2, 3}, {1, 3}}, node<TanhNodeOp>(), -0.5f, 0.5f},

      {"cast_float32",
       {{2, 3}},
       [](const Graph& g, const Inputs& x) { return add(g, new CastNodeOp(x[0], Type::float32)); },
       -2.f,
       2.f,
       {0}},
      {"reshape", {{2, 3}}, [](const Graph& g, const Inputs& x) { return add(g, new ReshapeNodeOp(x[0], {3, 2})); },
       -2.f, 2.f, {0}},
      {"slice_view", {{1, 5, 4}},
       [](const Graph& g, const Inputs& x) { return add(g, new SliceViewNodeOp(x[0], 1, Slice(1, 3))); }, -2.f, 2.f,
       {0}},
      {"transpose_2d", {{2, 3}},
       [](const Graph& g, const Inputs& x) { return add(g, new TransposeNodeOp(x[0], {1, 0})); }},
      {"transpose_3d", {{2, 3, 4}},
       [](const Graph& g, const Inputs& x) { return add(g, new TransposeNodeOp(x[0], {2, 0, 1})); }},
      {"transpose_0213", {{2, 3, 2, 4}},
       [](const Graph& g, const Inputs& x) { return add(g, new TransposeNodeOp(x[0], {0, 2, 1, 3})); }},
      {"shift_3", {{2, 3}},
       [](const Graph& g, const Inputs& x) { return add(g, new ShiftNodeOp(x[0], {0, 1}, 0.5f)); }},
      {"shift_4", {{2, 4}},
       [](const Graph& g, const Inputs& x) { return add(g, new ShiftNodeOp(x[0], {-1}, 0.f)); }},
      {"topk_descending", {{2, 4}},
       [](const Graph& g, const Inputs& x) { return add(g, new TopKNodeOp(x[0], 2, 1, true)); }},
      {"topk_ascending", {{2, 3}},
       [](const Graph& g, const Inputs& x) { return add(g, new TopKNodeOp(x[0], 2, -1, false)); }},
  };

  auto append = [&](std::vector<GradCase> more) { cases.insert(cases.end(), more.begin(), more.end()); };

  append(binaryCases("plus", binary<PlusNodeOp>()));
  append(binaryCases("minus", binary<MinusNodeOp>()));
  append(binaryCases("mult", binary<MultNodeOp>()));
  // Values from 0.5 up keep the divisor away from zero, where the quotient is too curved for a
  // finite difference to be accurate.
  append(binaryCases("div", binary<DivNodeOp>(), 0.5f, 2.f));
  append(binaryCases("logaddexp", binary<LogAddExpNodeOp>()));
  append(binaryCases("maximum", binary<MaximumNodeOp>()));
  append(binaryCases("minimum", binary<MinimumNodeOp>()));

  append(unaryCases("scalar_add", [](const Graph& g, Expr a) { return add(g, new ScalarAddNodeOp(a, 0.5f)); }));
  append(unaryCases("scalar_mult", [](const Graph& g, Expr a) { return add(g, new ScalarMultNodeOp(a, -1.5f)); }));
  // The default range reaches beyond the limit on both sides, so clipped elements with zero
  // gradient can occur next to ones that pass through.
  append(unaryCases("clip", [](const Graph& g, Expr a) { return add(g, new ClipNodeOp(a, 1.f)); }));
  append(unaryCases("sigmoid", [](const Graph& g, Expr a) { return add(g, new SigmoidNodeOp(a)); }));
  append(unaryCases("tanh", [](const Graph& g, Expr a) { return add(g, new TanhNodeOp({a})); }));
  append(unaryCases("relu", [](const Graph& g, Expr a) { return add(g, new ReLUNodeOp(a)); }));
  append(unaryCases("prelu", [](const Graph& g, Expr a) { return add(g, new PReLUNodeOp(a, 0.3f)); }));
  append(unaryCases("swish", [](const Graph& g, Expr a) { return add(g, new SwishNodeOp(a, 1.f)); }));
  append(unaryCases("gelu_swish", [](const Graph& g, Expr a) { return add(g, new SwishNodeOp(a, 1.702f)); }));
  // The argument must stay positive after the step down as well, hence the range from 0.5.
  append(unaryCases("log", [](const Graph& g, Expr a) { return add(g, new LogNodeOp(a)); }, 0.5f, 2.f));
  append(unaryCases("exp", [](const Graph& g, Expr a) { return add(g, new ExpNodeOp(a)); }));
  append(unaryCases("sin", [](const Graph& g, Expr a) { return add(g, new SinNodeOp(a)); }));
  append(unaryCases("sqrt", [](const Graph& g, Expr a) { return add(g, new SqrtNodeOp(a, 0.1f)); }, 0.5f, 2.f));
  append(unaryCases("square", [](const Graph& g, Expr a) { return add(g, new SquareNodeOp(a)); }));
  append(unaryCases("negate", [](const Graph& g, Expr a) { return add(g, new NegNodeOp(a)); }));
  append(unaryCases("abs", [](const Graph& g, Expr a) { return add(g, new AbsNodeOp(a)); }));
  append(unaryCases("softmax", [](const Graph& g, Expr a) { return add(g, new SoftmaxNodeOp(a)); }));
  append(unaryCases("logsoftmax", [](const Graph& g, Expr a) { return add(g, new LogSoftmaxNodeOp(a)); }));

  const std::pair<const char*, ReductionOpCode> reductions[] = {
      {"sum", ReductionOpCode::sum}, {"mean", ReductionOpCode::mean}, {"rms", ReductionOpCode::rms},
      {"meanSqr", ReductionOpCode::meanSqr}, {"min", ReductionOpCode::min}, {"max", ReductionOpCode::max},
      {"logSumExp", ReductionOpCode::logSumExp}};
  // Each reduction runs over the last axis of {2, 3}, where the values of a group lie side by
  // side, and over the first axis of {3, 4}, where they are 4 apart.
  for(const auto& r : reductions) {
    cases.push_back({std::string("reduce_") + r.first + "_last", {{2, 3}}, reduce(-1, r.second)});
    cases.push_back({std::string("reduce_") + r.first + "_first", {{3, 4}}, reduce(0, r.second)});
  }
  return cases;
}

// Calls forward on this one node, so a changed input must already be written into the input's own
// tensor. w needs at least as many elements as y.
double lossOf(const Expr& y, const std::vector<float>& w) {
  y->forward();
  std::vector<float> v = nodetest::values(y);
  double sum = 0;
  for(std::size_t i = 0; i < v.size(); ++i)
    sum += double(w[i]) * double(v[i]);
  return sum;
}

class NodeGradient : public ::testing::TestWithParam<GradCase> {};

// One backward call gives the gradients of all inputs; the numeric side then moves one input
// element at a time and recomputes the loss. An element passes when both agree within the
// tolerance.
TEST_P(NodeGradient, MatchesFiniteDifferences) {
  const GradCase& c = GetParam();
  Graph graph = nodetest::training();

  Inputs x;
  // The seed depends on the input's position, so inputs of equal shape get different values, while
  // every run sees the same ones.
  for(std::size_t k = 0; k < c.shapes.size(); ++k)
    x.push_back(nodetest::floats(graph, c.shapes[k], nodetest::uniform(c.shapes[k].elements(), c.lo, c.hi, 17 + k),
                                 true));
  Expr y = c.build(graph, x);
  // A full pass once, so that the inputs and y hold values; afterwards lossOf repeats y alone.
  graph->forward();

  // Gradients start with other content, so that adding and writing can be told apart.
  std::vector<std::vector<float>> before;
  for(std::size_t k = 0; k < x.size(); ++k) {
    bool writes = std::find(c.written.begin(), c.written.end(), int(k)) != c.written.end();
    // An adding node must leave start plus gradient: with a start of 0.4 and a gradient of 1.5 the
    // result is 1.9, and subtracting the start gives 1.5. A node that overwrote would leave 1.5,
    // and the difference of 1.1 would fail. Inputs listed as written start at zero, so the same
    // subtraction serves both kinds.
    auto start = writes ? std::vector<float>(c.shapes[k].elements(), 0.f)
                        : nodetest::uniform(c.shapes[k].elements(), -1.f, 1.f, 101 + k);
    x[k]->setZeroAdjoint();
    // Must follow setZeroAdjoint, which would otherwise wipe the starting values.
    x[k]->grad()->set(start);
    before.push_back(start);
  }
  // Unequal weights matter: the outputs of a softmax sum to 1 along the axis, so with equal
  // weights the loss would be constant and its gradient zero, whatever the backward closure did.
  const std::vector<float> w = nodetest::uniform(y->shape().elements(), -1.f, 1.f, 7);
  y->setZeroAdjoint();
  // The loss is sum(w * y), so its derivative with respect to y is w itself; this takes the place
  // of a loss node above y.
  y->grad()->set(w);
  y->backward();

  int checked = 0, skipped = 0;
  for(std::size_t k = 0; k < x.size(); ++k) {
    std::vector<float> analytic = nodetest::grads(x[k]);
    // Points into the input's value tensor, so a write through it is what the next forward of y
    // reads.
    float* data = x[k]->val()->data<float>();
    for(std::size_t j = 0; j < analytic.size(); ++j) {
      const float x0 = data[j];
      // Central difference at element j. It runs y forward twice and puts the element back, so
      // that only one element is ever displaced.
      auto central = [&](float h) {
        const float up = x0 + h, down = x0 - h;
        data[j] = up;
        double lossUp = lossOf(y, w);
        data[j] = down;
        double lossDown = lossOf(y, w);
        data[j] = x0;
        // Divides by the distance between the two floats actually used, not by 2 * h, because x0 +
        // h and x0 - h are rounded to float.
        return (lossUp - lossDown) / (double(up) - double(down));
      };
      // On a smooth stretch the error of a central difference shrinks with the square of the step,
      // so both estimates nearly agree.
      const double coarse = central(1e-2f), fine = central(5e-3f);
      // Makes the tolerance absolute for small gradients and relative for large ones: 0.002 at a
      // gradient of 0.3, but 0.1 at -50.
      const double scale = std::max(1.0, std::fabs(fine));
      // Take abs at 0.002 with weight 1: the coarse step gives (0.012 - 0.008) / 0.02 = 0.2 and
      // the fine one (0.007 - 0.003) / 0.01 = 0.4. They differ by far more than 0.002, so the
      // element is skipped.
      if(std::fabs(coarse - fine) > 2e-3 * scale) {
        ++skipped;  // a kink within reach of the step
        continue;
      }
      ++checked;
      EXPECT_NEAR(analytic[j] - before[k][j], fine, 2e-3 * scale) << "input " << k << " element " << j;
    }
  }
  // The last difference left y computed from a lowered input; this brings it back in line with the
  // restored values.
  lossOf(y, w);
  // Allows at most one skipped element for four checked ones, and fails if all were skipped. Of 6
  // elements one may be skipped, since 4 <= 5, but not two, since 8 > 4.
  EXPECT_LE(skipped * 4, checked) << "too many elements next to a kink to judge the gradient";
}

// Names each test after its case instead of its index, so a gtest filter can select a node class
// and inserting a case does not rename the others.
INSTANTIATE_TEST_SUITE_P(AllClasses, NodeGradient, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<GradCase>& info) { return info.param.name; });

}  // namespace
}  // namespace valtren
