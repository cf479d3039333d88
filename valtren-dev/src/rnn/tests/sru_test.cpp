// SRU and SSRU: the step against the formula worked by hand, masks, the input products with
// given weights, parameter sets, and the refused configurations.

#include "rnn/sru.h"

#include "layers/tests/layer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;
using nodetest::floats;

// The prefix becomes the start of the parameter names, as in l1_rnn_W, so tests that supply
// weights must use the same one.
std::shared_ptr<Options> cellOptions(int dimInput, int dimState, bool layerNorm = false) {
  auto o = std::make_shared<Options>();
  o->set("dimInput", dimInput, "dimState", dimState, "prefix", "l1_rnn", "layer-normalization", layerNorm);
  return o;
}

float sig(float x) { return 1.f / (1.f + std::exp(-x)); }

TEST(SSRU, StepIsTheGatedMixOfStateAndInput) {
  Graph g = newGraph(true);
  rnn::SSRU cell(g, cellOptions(2, 2));
  // Row 0: f = 0 mixes evenly, 0.5 * 2 + 0.5 * (-4) = -1, rectified to 0.
  // Row 1: f = ln 3 keeps 3/4 of the state: 0.75 * 1 + 0.25 * 5 = 2. Column 1 of both rows: f
  // large positive keeps the state, large negative takes the input.
  Expr x = floats(g, {2, 2}, {-4.f, 7.f, 5.f, 7.f});
  Expr f = floats(g, {2, 2}, {0.f, 100.f, std::log(3.f), -100.f});
  Expr c = floats(g, {2, 2}, {2.f, -3.f, 1.f, -3.f});
  // With s = sigmoid(f), the new cell is s * c + (1 - s) * x and the output is that value with
  // negatives cut to zero. The cell itself stays unrectified, which is why -1 and -3 survive in
  // one member and not in the other.
  rnn::State next = cell.stepState({x, f}, {c, c});
  g->forward();
  expectNear(values(next.cell), {-1.f, -3.f, 2.f, 7.f}, 1e-5f);
  expectNear(values(next.output), {0.f, 0.f, 2.f, 7.f}, 1e-5f);
}

TEST(SSRU, MaskZeroesBothMembers) {
  Graph g = newGraph(true);
  rnn::SSRU cell(g, cellOptions(3, 3));
  Expr x = floats(g, {2, 3}, {1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
  Expr f = floats(g, {2, 3}, {0.f, 0.f, 0.f, 0.f, 0.f, 0.f});
  Expr c = floats(g, {2, 3}, {1.f, 1.f, 1.f, 1.f, 1.f, 1.f});
  // The mask has one value per row and is broadcast over the three columns. With f = 0 the first
  // row averages 1 with 1, 2, 3 to 1, 1.5, 2. The second row would be 2.5, 3, 3.5, but its mask of
  // 0 clears the cell as well as the output, so nothing is carried on from a masked step.
  rnn::State next = cell.stepState({x, f}, {c, c}, floats(g, {2, 1}, {1.f, 0.f}));
  g->forward();
  expectNear(values(next.cell), {1.f, 1.5f, 2.f, 0.f, 0.f, 0.f}, 1e-6f);
  expectNear(values(next.output), {1.f, 1.5f, 2.f, 0.f, 0.f, 0.f}, 1e-6f);
}

// A mask shared by several rows is broadcast by the general form; the values are those of the
// one-pass step with the mask repeated, and the step reads only the previous cell.
TEST(SSRU, SharedMaskGivesTheRepeatedMaskStep) {
  Graph g = newGraph(true);
  rnn::SSRU cell(g, cellOptions(3, 3));
  EXPECT_FALSE(cell.stepReadsOutput());
  Expr x = floats(g, {2, 1, 3}, {1.f, -2.f, 3.f, 4.f, -5.f, 6.f});
  Expr f = floats(g, {2, 1, 3}, {0.f, 1.f, -1.f, 2.f, -2.f, 0.5f});
  Expr c = floats(g, {2, 1, 3}, {0.5f, -1.f, 2.f, -0.5f, 1.f, 0.f});
  // Beam of 2 over one sentence: one mask value for both hypotheses.
  rnn::State shared = cell.stepState({x, f}, {nullptr, c}, floats(g, {1, 1}, {0.5f}));
  rnn::State fused = cell.stepState({x, f}, {nullptr, c}, floats(g, {2, 1, 1}, {0.5f, 0.5f}));
  // One node of each kind shows that the two calls really took different routes; otherwise the
  // comparison of their values below would prove nothing.
  EXPECT_EQ(countNodes(g, "SSRU-ops"), 1u);
  EXPECT_EQ(countNodes(g, "highway"), 1u);
  g->forward();
  EXPECT_EQ(shared.cell->shape(), Shape({2, 1, 3}));
  expectNear(values(shared.cell), values(fused.cell), 1e-6f);
  expectNear(values(shared.output), values(fused.output), 1e-6f);
}

TEST(SSRU, InputProductsUseTheModelWeights) {
  Graph g = newGraph(true);
  // The weights are put into the graph before the cell is built, so that the cell uses these
  // values under its own parameter names.
  param(g, "l1_rnn_W", {2, 2}, {1.f, 2.f, 3.f, 4.f});
  param(g, "l1_rnn_Wf", {2, 2}, {0.f, 1.f, 1.f, 0.f});
  param(g, "l1_rnn_bf", {1, 2}, {0.5f, -1.f});
  rnn::SSRU cell(g, cellOptions(2, 2));
  // Two inputs of width 1 are joined before the products: in = [1, 2].
  auto mapped = cell.applyInput({floats(g, {1, 1}, {1.f}), floats(g, {1, 1}, {2.f})});
  ASSERT_EQ(mapped.size(), 2u);
  rnn::State next = cell.stepState(mapped, {nullptr, floats(g, {1, 2}, {1.f, -2.f})});
  g->forward();
  // The first product has no bias: 1 * 1 + 2 * 3 = 7 and 1 * 2 + 2 * 4 = 10. Only the second,
  // which feeds the gate, adds l1_rnn_bf.
  expectNear(values(mapped[0]), {7.f, 10.f}, 1e-6f);  // [1 + 6, 2 + 8]
  expectNear(values(mapped[1]), {2.5f, 0.f}, 1e-6f);  // [2 + 0.5, 1 - 1]
  const float s = sig(2.5f);
  // In the second column the gate input is 0, so the result is the even mix 0.5 * (-2) + 0.5 * 10
  // = 4.
  expectNear(values(next.cell), {s * 1.f + (1 - s) * 7.f, 4.f}, 1e-5f);
}

TEST(SRU, StepMixesTanhOfTheCellWithTheInput) {
  Graph g = newGraph(true);
  rnn::SRU cell(g, cellOptions(2, 2));
  Expr x = floats(g, {1, 2}, {1.f, -2.f});
  Expr f = floats(g, {1, 2}, {0.f, 1.f});
  Expr r = floats(g, {1, 2}, {2.f, -1.f});
  Expr in = floats(g, {1, 2}, {0.5f, 3.f});
  Expr c = floats(g, {1, 2}, {3.f, 0.5f});
  // The four mapped inputs are, in order, the candidate, the input of the cell's gate, the input
  // of the output's gate, and the unmapped input. The previous output may be null because the step
  // needs only the previous cell, and a mask of 1 leaves the values alone.
  rnn::State next = cell.stepState({x, f, r, in}, {nullptr, c}, floats(g, {1, 1}, {1.f}));
  g->forward();
  // The first column has an even gate, so c0 = 1.5 + 0.5 = 2. The output then mixes tanh of this
  // new cell, not of the previous one, with the unmapped input.
  const float c0 = 0.5f * 3.f + 0.5f * 1.f, c1 = sig(1.f) * 0.5f + (1 - sig(1.f)) * -2.f;
  expectNear(values(next.cell), {c0, c1}, 1e-5f);
  expectNear(values(next.output),
             {sig(2.f) * std::tanh(c0) + (1 - sig(2.f)) * 0.5f, sig(-1.f) * std::tanh(c1) + (1 - sig(-1.f)) * 3.f},
             1e-5f);
}

TEST(SRUCells, ParametersFollowTheOptions) {
  struct Case {
    bool sru, layerNorm;
    std::map<std::string, Shape> expected;
  };
  const Case cases[] = {
      {false, false, {{"l1_rnn_W", {4, 4}}, {"l1_rnn_Wf", {4, 4}}, {"l1_rnn_bf", {1, 4}}}},
      {false, true,
       {{"l1_rnn_W", {4, 4}}, {"l1_rnn_Wf", {4, 4}}, {"l1_rnn_bf", {1, 4}}, {"l1_rnn_gamma", {1, 4}},
        {"l1_rnn_gammaf", {1, 4}}}},
      {true, true,
       {{"l1_rnn_W", {4, 4}}, {"l1_rnn_Wf", {4, 4}}, {"l1_rnn_bf", {1, 4}}, {"l1_rnn_Wr", {4, 4}},
        {"l1_rnn_br", {1, 4}}, {"l1_rnn_gamma", {1, 4}}, {"l1_rnn_gammaf", {1, 4}}, {"l1_rnn_gammar", {1, 4}}}},
  };
  for(const auto& c : cases) {
    // Each case needs a fresh graph, since parameters left by an earlier case would show up in the
    // comparison.
    Graph g = newGraph(true);
    if(c.sru)
      rnn::SRU(g, cellOptions(4, 4, c.layerNorm));
    else
      rnn::SSRU(g, cellOptions(4, 4, c.layerNorm));
    // Comparing whole maps also catches a parameter that should not exist, such as a gamma without
    // layer normalization. Construction alone has to create the parameters, as no step is run
    // here.
    EXPECT_EQ(parameterShapes(g), c.expected) << (c.sru ? "sru" : "ssru") << " ln " << c.layerNorm;
  }
}

TEST(SRUCells, DropoutZeroAddsNoMaskAndUsesTheInputAsIs) {
  Graph g = newGraph(false);
  param(g, "l1_rnn_W", {2, 2}, {1.f, 0.f, 0.f, 1.f});
  auto o = cellOptions(2, 2);
  o->set("dropout", 0.f);
  rnn::SSRU cell(g, o);
  Expr input = floats(g, {1, 2}, {3.f, -5.f});
  auto mapped = cell.applyInput({input});
  g->forward();
  // The identity weight matrix lets the input through unchanged, so a tolerance of zero is
  // possible and scaling by a dropout mask would show.
  expectNear(values(mapped[0]), {3.f, -5.f}, 0.f);
  EXPECT_EQ(mapped[0]->child(0), input);  // the product reads the input itself, no mask between
}

TEST(SRUCells, RefusedConfigurations) {
  Graph g = newGraph(true);
  expectAbort([&] { rnn::SSRU(g, cellOptions(256, 512)); }, "For SSRU state and input dims have to be equal");
  expectAbort([&] { rnn::SRU(g, cellOptions(3, 4)); }, "For SRU state and input dims have to be equal");
  rnn::SSRU ssru(g, cellOptions(2, 2));
  rnn::SRU sru(g, cellOptions(2, 2));
  expectAbort([&] { ssru.applyInput({}); }, "SSRU expects input");
  expectAbort([&] { sru.applyInput({}); }, "SRU expects input");
  Expr x = floats(g, {1, 2}, {1.f, 2.f});
  // Only the cell member is required: here the output is given and the cell is missing, the
  // reverse of the accepted {nullptr, c} in the tests above.
  expectAbort([&] { ssru.stepState({x, x}, {x, nullptr}); }, "SSRU step needs the previous cell state");
  auto o = std::make_shared<Options>();
  o->set("dimInput", 2, "dimState", 2);
  // The two dimensions are equal, so the missing prefix is the only thing left to refuse.
  expectAbort([&] { rnn::SSRU(g, o); }, "Required option 'prefix' has not been set");
}

}  // namespace
}  // namespace valtren
