// The dense layer and the parameter-creating shorthands: the parameters they name, the values
// they compute, and dropout never reaching a graph built for inference.

#include "layers/generic.h"

#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;

// One layer configuration: inputWidths has an entry per input, and expected is the complete set of
// parameters, so an extra one fails as much as a missing one.
struct ParamCase {
  std::string name;
  std::string yaml;
  std::vector<int> inputWidths;
  std::map<std::string, Shape> expected;
};

TEST(Dense, ParameterNamesAndShapes) {
  // With one input the names carry no number; with two, each input gets its own weight and bias,
  // numbered from 0. The older normalisation layout adds a scale and a bias of its own beside
  // ff_b, while the standard one adds only ff_gamma and uses ff_b as the shift.
  const ParamCase cases[] = {
      {"one input", "{prefix: ff, dim: 3}", {4}, {{"ff_W", {4, 3}}, {"ff_b", {1, 3}}}},
      {"two inputs are numbered",
       "{prefix: ff, dim: 3, activation: 1}",
       {4, 5},
       {{"ff_W0", {4, 3}}, {"ff_b0", {1, 3}}, {"ff_W1", {5, 3}}, {"ff_b1", {1, 3}}}},
      {"older normalisation layout",
       "{prefix: ff, dim: 3, layer-normalization: true, pellorin-normalization: true}",
       {4},
       {{"ff_W", {4, 3}}, {"ff_b", {1, 3}}, {"ff_ln_s", {1, 3}}, {"ff_ln_b", {1, 3}}}},
      {"standard normalisation layout",
       "{prefix: ff, dim: 3, layer-normalization: true}",
       {4},
       {{"ff_W", {4, 3}}, {"ff_b", {1, 3}}, {"ff_gamma", {1, 3}}}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = newGraph(false);
    mlp::Dense dense(graph, options(c.yaml));
    std::vector<Expr> inputs;
    for(int w : c.inputWidths)
      inputs.push_back(constant(graph, {2, w}, gaussian(2 * w, w)));
    Expr y = dense.apply(inputs);
    EXPECT_EQ(y->shape(), Shape({2, 3}));
    EXPECT_EQ(parameterShapes(graph), c.expected);
    // A second application finds the same parameters.
    dense.apply(inputs);
    EXPECT_EQ(parameterShapes(graph).size(), c.expected.size());
  }
}

// Reference for the activation codes: 1 is tanh, 3 is relu, 6 is v times sigmoid(v), so v = 1
// gives 1 / (1 + e^-1), about 0.731. Other codes come back unchanged, which is right for 0 only;
// add a case here before testing a new code.
float applyActivation(int code, float v) {
  switch(code) {
    case 1: return std::tanh(v);
    case 3: return v > 0.f ? v : 0.f;
    case 6: return v / (1.f + std::exp(-v));
    default: return v;
  }
}

TEST(Dense, ActivationsOfTheAffineProduct) {
  const int rows = 3, in = 5, out = 4;
  auto x = gaussian(rows * in, 1), w = gaussian(in * out, 2), b = gaussian(out, 3);
  // The affine part is the same for all codes, so it is computed once and the activation is
  // applied to each element in the loop.
  auto linear = matmul(x, w, rows, in, out, false, b);
  for(int code : {0, 1, 3, 6}) {
    SCOPED_TRACE(code);
    auto graph = newGraph(true);
    // Parameters registered before apply, under the names the layer will ask for, replace its
    // random initial values. A misspelt name would leave the layer with a weight of its own and
    // the values would differ.
    param(graph, "ff_W", {in, out}, w);
    param(graph, "ff_b", {1, out}, b);
    mlp::Dense dense(graph, options("{prefix: ff, dim: 4, activation: " + std::to_string(code) + "}"));
    Expr y = dense.apply(constant(graph, {rows, in}, x));
    graph->forward();
    std::vector<float> expected;
    for(float v : linear)
      expected.push_back(applyActivation(code, v));
    expectNear(values(y), expected, 1e-5f);
  }
}

TEST(Dense, TanhSumsSeveralInputsInOneNode) {
  // Each input has its own weight and bias; the affine results are summed and tanh is applied to
  // the sum. Applying tanh to each input would give other values: for 1 and 1, tanh(2) is about
  // 0.964, while tanh(1) + tanh(1) is about 1.523. The input widths 3 and 5 differ, so a weight
  // paired with the wrong input would not fit.
  auto graph = newGraph(true);
  auto x0 = gaussian(2 * 3, 1), x1 = gaussian(2 * 5, 2);
  auto w0 = gaussian(3 * 4, 3), w1 = gaussian(5 * 4, 4), b0 = gaussian(4, 5), b1 = gaussian(4, 6);
  param(graph, "ff_W0", {3, 4}, w0);
  param(graph, "ff_b0", {1, 4}, b0);
  param(graph, "ff_W1", {5, 4}, w1);
  param(graph, "ff_b1", {1, 4}, b1);
  mlp::Dense dense(graph, options("{prefix: ff, dim: 4, activation: 1}"));
  Expr y = dense.apply({constant(graph, {2, 3}, x0), constant(graph, {2, 5}, x1)});
  EXPECT_EQ(countNodes(graph, "tanh"), 1u);
  graph->forward();
  auto p0 = matmul(x0, w0, 2, 3, 4, false, b0), p1 = matmul(x1, w1, 2, 5, 4, false, b1);
  std::vector<float> expected;
  for(std::size_t i = 0; i < p0.size(); ++i)
    expected.push_back(std::tanh(p0[i] + p1[i]));
  expectNear(values(y), expected, 1e-5f);
}

// Standard layout: the bias is the normalisation's shift, never added before it.
TEST(Dense, StandardLayerNormShiftsByTheBias) {
  const int in = 3, out = 4;
  auto x = gaussian(2 * in, 1), w = gaussian(in * out, 2);
  // Gamma and bias differ between columns, so a mixed-up column shows. The large 10 matters most:
  // added before the normalisation it would move the row's mean and variance and change all four
  // outputs, not just the first.
  std::vector<float> gamma = {1.f, 2.f, 0.5f, 1.f}, b = {10.f, 0.f, -1.f, 3.f};
  auto graph = newGraph(true);
  param(graph, "ff_W", {in, out}, w);
  param(graph, "ff_b", {1, out}, b);
  param(graph, "ff_gamma", {1, out}, gamma);
  mlp::Dense dense(graph, options("{prefix: ff, dim: 4, layer-normalization: true}"));
  Expr y = dense.apply(constant(graph, {2, in}, x));
  graph->forward();
  auto p = matmul(x, w, 2, in, out);
  std::vector<float> expected;
  // Mean and variance are taken per row over the 4 outputs, dividing by 4 and not by 3. The 1e-9
  // under the root belongs to this layout; the layerNorm shorthand is checked with 1e-6.
  for(int r = 0; r < 2; ++r) {
    float mean = 0.f, var = 0.f;
    for(int j = 0; j < out; ++j)
      mean += p[r * out + j] / out;
    for(int j = 0; j < out; ++j)
      var += (p[r * out + j] - mean) * (p[r * out + j] - mean) / out;
    for(int j = 0; j < out; ++j)
      expected.push_back(gamma[j] * (p[r * out + j] - mean) / std::sqrt(var + 1e-9f) + b[j]);
  }
  expectNear(values(y), expected, 1e-4f);
}

TEST(Dense, RefusedUses) {
  auto graph = newGraph(false);
  Expr x = constant(graph, {2, 3}, gaussian(6, 1));
  // The vector is spelled out so that the call picks the overload for several inputs, with none in
  // it.
  expectAbort([&] { mlp::Dense(graph, options("{prefix: ff, dim: 3}")).apply(std::vector<Expr>{}); }, "No inputs");
  // Unknown codes are refused rather than treated as linear.
  expectAbort([&] { mlp::Dense(graph, options("{prefix: ff, dim: 3, activation: 7}")).apply(x); },
              "Unknown activation code 7 for the dense layer 'ff'");
  expectAbort([&] { mlp::Dense(graph, options("{prefix: ff, dim: 3, activation: -1}")).apply(x); },
              "Unknown activation code -1 for the dense layer 'ff'");
  // Code 2 is a known code without an implementation here, so its message differs from that of an
  // unknown code such as 7.
  expectAbort([&] { mlp::Dense(graph, options("{prefix: ff, dim: 3, activation: 2}")).apply(x); },
              "Not implemented");
  // The same activation is accepted with one input in the tests above. With two inputs relu is
  // refused, while tanh has a path that sums them.
  expectAbort([&] { mlp::Dense(graph, options("{prefix: g, dim: 3, activation: 3}")).apply({x, x}); },
              "Not implemented");
  expectAbort([&] { mlp::Dense(graph, options("{prefix: ff}")).apply(x); },
              "Required option 'dim' has not been set");
}

// ---- shorthands ---------------------------------------------------------------------------------

TEST(Shorthands, DenseInlineNamesAndValue) {
  auto graph = newGraph(true);
  auto xv = gaussian(2 * 3, 1), w = gaussian(3 * 5, 2), b = gaussian(5, 3);
  // The names are built as prefix, _W or _b, then suffix: blk and 1 give blk_W1. Only the first
  // layer is preset; the second creates its own weights, so for it just names and shape are
  // checked.
  param(graph, "blk_W1", {3, 5}, w);
  param(graph, "blk_b1", {1, 5}, b);
  Expr x = constant(graph, {2, 3}, xv);
  // The number of weight rows comes from the last dimension of the input, 3 here and 5 for the
  // next layer, which reads y1.
  Expr y1 = denseInline(x, "blk", "1", 5, [](Expr e) { return relu(e); });
  Expr y2 = denseInline(y1, "blk", "2", 4);
  EXPECT_EQ(parameterShapes(graph), (std::map<std::string, Shape>{
                                        {"blk_W1", {3, 5}}, {"blk_b1", {1, 5}}, {"blk_W2", {5, 4}}, {"blk_b2", {1, 4}}}));
  EXPECT_EQ(y2->shape(), Shape({2, 4}));
  graph->forward();
  std::vector<float> expected;
  for(float v : matmul(xv, w, 2, 3, 5, false, b))
    expected.push_back(v > 0.f ? v : 0.f);
  expectNear(values(y1), expected, 1e-5f);
}

TEST(Shorthands, LayerNormCreatesItsParameters) {
  auto graph = newGraph(true);
  // The rows have means 2.5 and 0.5 but the same deviations, -1.5, -0.5, 0.5 and 1.5, and so the
  // same variance of 1.25. Normalising per row must therefore give two equal rows.
  Expr x = constant(graph, {2, 4}, {1, 2, 3, 4, -1, 0, 1, 2});
  Expr y = layerNorm(x, "att");
  EXPECT_EQ(parameterShapes(graph),
            (std::map<std::string, Shape>{{"att_ln_scale", {1, 4}}, {"att_ln_bias", {1, 4}}}));
  graph->forward();
  float sd = std::sqrt(1.25f + 1e-6f);
  // No scale or bias is applied to the expected values, so this also holds the new parameters to a
  // scale of one and a bias of zero.
  expectNear(values(y), {-1.5f / sd, -0.5f / sd, 0.5f / sd, 1.5f / sd, -1.5f / sd, -0.5f / sd, 0.5f / sd, 1.5f / sd},
             1e-5f);
}

// Translation must be deterministic: no dropout mask in a graph built for inference.
TEST(Shorthands, DropoutOnlyInTraining) {
  for(bool inference : {true, false}) {
    SCOPED_TRACE(inference ? "inference" : "training");
    auto graph = newGraph(inference);
    Expr x = constant(graph, {3, 4}, std::vector<float>(12, 1.f));
    // With no mask or a probability of 0 the very same node must come back, not an equal copy: the
    // comparison is between nodes, and nothing may be added to the graph.
    EXPECT_EQ(dropout(x, nullptr), x);
    EXPECT_EQ(dropout(x, 0.f), x);
    EXPECT_EQ(dropout(x, 0.f, {3, 1}), x);

    Expr dropped = dropout(x, 0.5f, {3, 1});
    // The empty suffix leaves the names as d_W and d_b. The last argument asks for dropout inside
    // the shorthand, so the node count below covers that route too.
    Expr inlined = denseInline(x, "d", "", 4, nullptr, 0.5f);
    if(inference) {
      EXPECT_EQ(dropped, x);
      EXPECT_EQ(countNodes(graph, "*"), 0u);
      continue;
    }
    EXPECT_NE(dropped, x);
    // One product for the direct call and one for denseInline. The affine product is a node of
    // another type and does not count.
    EXPECT_EQ(countNodes(graph, "*"), 2u);
    graph->forward();
    // One mask value per row: each row is all 0 or all 2.
    auto v = values(dropped);
    for(int r = 0; r < 3; ++r)
      for(int j = 0; j < 4; ++j) {
        // Kept values are scaled by 1 / (1 - 0.5) = 2 so that the expected value stays that of the
        // input, which is 1 throughout. The mask is random, so the test allows either value for a
        // row and requires only that the row agrees with its first element.
        EXPECT_TRUE(v[r * 4 + j] == 0.f || v[r * 4 + j] == 2.f);
        EXPECT_EQ(v[r * 4 + j], v[r * 4]);
      }
    (void)inlined;
  }
}

TEST(Shorthands, RowsSliceAndConstantLike) {
  auto graph = newGraph(true);
  Expr x = constant(graph, {3, 2}, {0, 1, 2, 3, 4, 5});
  // Rows come back in the order asked for, so {2, 0} gives row 2 and then row 0.
  Expr r = rows(x, std::vector<IndexType>{2, 0});
  // The slice takes column 1 of the last axis and keeps that axis with size 1, giving {3, 1} and
  // not {3}.
  Expr s = slice(x, -1, 1);
  Expr c = constant_like(x, inits::fromValue(7.f));
  EXPECT_EQ(s->shape(), Shape({3, 1}));
  EXPECT_EQ(c->shape(), x->shape());
  graph->forward();
  EXPECT_EQ(values(r), (std::vector<float>{4, 5, 0, 1}));
  EXPECT_EQ(values(s), (std::vector<float>{1, 3, 5}));
  EXPECT_EQ(values(c), std::vector<float>(6, 7.f));
}

}  // namespace
}  // namespace valtren
