// Recurrent layers over running-sum cells, where every output can be worked out by hand:
// direction, residual connections, lazy inputs, initial states and the refused calls.

#include "rnn/rnn.h"

#include "layers/tests/layer_test_support.h"
#include "test_cells.h"

#include <gtest/gtest.h>

#include <vector>

namespace valtren {
namespace {

using namespace layertest;
using nodetest::floats;

std::shared_ptr<Options> layerOptions(int direction) {
  auto o = std::make_shared<Options>();
  o->set("dimState", 1, "direction", direction);
  return o;
}

// Time-major {3, 1, 1}: the sequence 1, 2, 3.
Expr sequence(const Graph& g) { return floats(g, {3, 1, 1}, {1.f, 2.f, 3.f}); }

// The running sum starts at position 2 and gives 3, then 3 + 2 = 5, then 5 + 1 = 6. Reading 6, 5,
// 3 back shows that the outputs are returned to position order after the backward run. The last
// state belongs to the last position, not to the last step computed, so it holds 3 and not 6.
TEST(SingleLayerRNN, BackwardLayerRunsFromTheEndAndReturnsOutputsInPositionOrder) {
  Graph g = newGraph(true);
  auto cell = std::make_shared<rnntest::SumCell>(layerOptions(1));
  rnn::SingleLayerRNN layer(g, layerOptions(1));
  layer.push_back(cell);
  Expr out = layer.transduce(sequence(g));
  rnn::States last = layer.lastStates();
  g->forward();
  EXPECT_EQ(out->shape(), Shape({3, 1, 1}));
  EXPECT_EQ(values(out), (std::vector<float>{6.f, 5.f, 3.f}));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(values(last[0].output), (std::vector<float>{3.f}));  // position 2, computed first
}

TEST(SingleLayerRNN, ForwardLayerWithMaskAndOneStep) {
  Graph g = newGraph(true);
  auto cell = std::make_shared<rnntest::SumCell>(layerOptions(0));
  rnn::SingleLayerRNN layer(g, layerOptions(0));
  layer.push_back(cell);
  // The mask multiplies the sum at each step: 1, then 1 + 2 = 3, then (3 + 3) * 0 = 0 at the
  // masked position.
  Expr out = layer.transduce(sequence(g), floats(g, {3, 1, 1}, {1.f, 1.f, 0.f}));
  // A sequence of one step has to keep its time axis, so the shape stays {1, 1, 1} and the sum is
  // just the input.
  Expr one = layer.transduce(floats(g, {1, 1, 1}, {4.f}));
  g->forward();
  EXPECT_EQ(values(out), (std::vector<float>{1.f, 3.f, 0.f}));
  EXPECT_EQ(one->shape(), Shape({1, 1, 1}));
  EXPECT_EQ(values(one), (std::vector<float>{4.f}));
}

TEST(SingleLayerRNN, HoldsOneCell) {
  Graph g = newGraph(true);
  auto cell = std::make_shared<rnntest::SumCell>(layerOptions(0));
  rnn::SingleLayerRNN layer(g, layerOptions(0));
  layer.push_back(cell);
  EXPECT_EQ(layer.at(0), cell);
  // Index -1 counts from the end, which is the same cell when there is only one; index 1 is
  // already out of range.
  EXPECT_EQ(layer.at(-1), cell);
  expectAbort([&] { layer.at(1); }, "SingleRNN only has one cell");
}

TEST(RNN, ResidualConnections) {
  struct Case {
    bool skipFirst;
    std::vector<float> expected;
  };
  // Layer 1 sums 1, 2, 3 to 1, 3, 6; layer 2 sums again and adds its input.
  for(const Case& c : {Case{false, {2.f, 7.f, 16.f}}, Case{true, {4.f, 12.f, 25.f}}}) {
    Graph g = newGraph(true);
    auto o = std::make_shared<Options>();
    // Without skipFirst, layer 2 sums 1, 3, 6 to 1, 4, 10 and adds its input, giving 2, 7, 16.
    // With it, layer 1 also adds its input and hands on 2, 5, 9; layer 2 sums those to 2, 7, 16
    // and adds 2, 5, 9, giving 4, 12, 25.
    o->set("skip", true, "skipFirst", c.skipFirst);
    auto rnn = std::make_shared<rnn::RNN>(g, o);
    rnn->push_back(std::make_shared<rnntest::SumCell>(layerOptions(0)));
    rnn->push_back(std::make_shared<rnntest::SumCell>(layerOptions(0)));
    Expr out = rnn->transduce(sequence(g));
    g->forward();
    EXPECT_EQ(values(out), c.expected) << "skipFirst " << c.skipFirst;
  }
}

TEST(RNN, LazyInputsComeFirstAndTheResidualSkipsThem) {
  Graph g = newGraph(true);
  auto o = std::make_shared<Options>();
  o->set("skip", true, "skipFirst", true);
  auto rnn = std::make_shared<rnn::RNN>(g, o);
  auto opts = std::make_shared<Options>();
  // The state is two wide because the cell joins the lazy input and the sequence, one column each.
  opts->set("dimState", 2);
  auto cell = std::make_shared<rnntest::SumCell>(opts);
  Expr extra = floats(g, {3, 1, 1}, {10.f, 20.f, 30.f});
  // The lambda holds its own copy of the expression handle and ignores the network it is called
  // with.
  cell->setLazyInputs({[extra](std::shared_ptr<rnn::RNN>) { return extra; }});
  rnn->push_back(cell);
  // The residual is the one-column sequence alone, broadcast over both columns. Had it been the
  // joined input, the first value would be 10 + 10 = 20 instead of 11.
  Expr out = rnn->transduce(sequence(g));
  g->forward();
  // Columns: running sums of (10, 20, 30) and of (1, 2, 3), each plus the step's input 1, 2, 3.
  EXPECT_EQ(values(out), (std::vector<float>{11.f, 2.f, 32.f, 5.f, 63.f, 9.f}));
}

TEST(RNN, InitialStates) {
  Graph g = newGraph(true);
  auto rnn = std::make_shared<rnn::RNN>(g, std::make_shared<Options>());
  rnn->push_back(std::make_shared<rnntest::SumCell>(layerOptions(0)));
  rnn->push_back(std::make_shared<rnntest::SumCell>(layerOptions(0)));
  Expr s10 = floats(g, {1, 1, 1}, {10.f});
  Expr s100 = floats(g, {1, 1, 1}, {100.f});

  // A bare State starts both layers from the same values, while a States list gives one entry to
  // each layer in order.
  Expr same = rnn->transduce(sequence(g), rnn::State{s10, s10});
  // The states are fetched straight after the transduce they belong to, before the next call
  // builds another run; their values can be read only once forward() has run.
  rnn::States sameLast = rnn->lastStates();
  Expr each = rnn->transduce(sequence(g), rnn::States({{s10, s10}, {s100, s100}}));
  rnn::States eachLast = rnn->lastStates();
  g->forward();
  // Layer 1 from 10: 11, 13, 16; layer 2 from 10: 21, 34, 50; from 100: 111, 124, 140.
  EXPECT_EQ(values(same), (std::vector<float>{21.f, 34.f, 50.f}));
  EXPECT_EQ(values(each), (std::vector<float>{111.f, 124.f, 140.f}));
  ASSERT_EQ(sameLast.size(), 2u);
  // Layer 1 ends at 10 + 1 + 2 + 3 = 16. The cell member checked next equals layer 2's last
  // output, 140, because SumCell returns the same expression for both.
  EXPECT_EQ(values(sameLast[0].output), (std::vector<float>{16.f}));
  EXPECT_EQ(values(eachLast[1].cell), (std::vector<float>{140.f}));
  // A list must match the number of layers: one entry is not spread over two layers as a bare
  // State would be.
  expectAbort([&] { rnn->transduce(sequence(g), rnn::States({{s10, s10}})); },
              "RNN of 2 layers given 1 initial states");
}

TEST(RNN, RefusesToRunWithoutLayers) {
  Graph g = newGraph(true);
  auto rnn = std::make_shared<rnn::RNN>(g, std::make_shared<Options>());
  expectAbort([&] { rnn->transduce(sequence(g)); }, "0 layers in RNN");
  expectAbort([&] { rnn->at(0); }, "RNN has no layer 0 (it has 0)");
  rnn->push_back(std::make_shared<rnntest::SumCell>(layerOptions(0)));
  // Adding a layer is not enough to have states, and the transduce refused above does not count as
  // a run.
  expectAbort([&] { rnn->lastStates(); }, "RNN states asked for before the network ran");
}

}  // namespace
}  // namespace valtren
