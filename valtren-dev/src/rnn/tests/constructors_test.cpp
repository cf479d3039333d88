// The recurrent factories: cell types by name, the options written into stacked and layered
// factories, and the decoder's one-layer SSRU network run over a sequence against a loop.

#include "rnn/constructors.h"

#include "rnn/elementary_cells.h"
#include "rnn/gru.h"
#include "rnn/lstm.h"
#include "rnn/sru.h"

#include "layers/tests/layer_test_support.h"
#include "test_cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;
using nodetest::floats;
using nodetest::uniform;
using rnn::CellFactory;
using rnn::RNNFactory;
using rnn::StackedCellFactory;

// Constructs cells, stacks and layered networks through option-carrying factories and checks what
// reached each part. The factory handles are kept after being pushed, because construction writes
// the merged options into them and the tests read them back. The last test follows data all the
// way: named weights are registered, the network is built over them, a sequence is run, and
// outputs and final cell are compared with a loop.
template <class T> bool cellIs(const std::shared_ptr<rnn::Cell>& c) { return std::dynamic_pointer_cast<T>(c) != nullptr; }

TEST(CellFactory, BuildsTheCellNamedByType) {
  // A dynamic cast also accepts classes derived from the one asked for, so the gru and lstm
  // entries additionally rule out the multiplicative cells.
  const std::pair<const char*, std::function<bool(const std::shared_ptr<rnn::Cell>&)>> cases[] = {
      {"gru", [](auto c) { return cellIs<rnn::GRU>(c) && !cellIs<rnn::MGRU>(c); }},
      {"gru-pellorin", cellIs<rnn::GRUPellorin>},
      {"lstm", [](auto c) { return cellIs<rnn::FastLSTM>(c) && !cellIs<rnn::MLSTM>(c); }},
      {"mlstm", cellIs<rnn::MLSTM>},
      {"mgru", cellIs<rnn::MGRU>},
      {"tanh", cellIs<rnn::Tanh>},
      {"relu", cellIs<rnn::ReLU>},
      {"sru", cellIs<rnn::SRU>},
      {"ssru", cellIs<rnn::SSRU>},
  };
  for(const auto& c : cases) {
    Graph g = newGraph(true);
    // Input and state widths are equal because the sru cell mixes its input with the state element
    // by element.
    auto cell = Accumulator<CellFactory>("type", std::string(c.first))("prefix", "p")("dimInput", 4)("dimState", 4)
                    .construct(g);
    EXPECT_TRUE(c.second(cell)) << c.first;
  }
  Graph g = newGraph(true);
  // The type has to match exactly: capitals, a trailing space and an empty name are refused.
  for(const char* name : {"GRU", "ssru ", ""})
    expectAbort([&] { Accumulator<CellFactory>("type", std::string(name))("prefix", "p").construct(g); },
                "Unknown RNN cell type");
}

// An input factory whose inputs report a fixed width.
class FixedWidthInputFactory : public rnn::InputFactory {
public:
  using InputFactory::InputFactory;
  FixedWidthInputFactory() : InputFactory() {}
  // Ignores the graph; the width option becomes the width the stack sees when it sizes the next
  // cell.
  std::shared_ptr<rnn::CellInput> construct(std::shared_ptr<ExpressionGraph>) override {
    return std::make_shared<rnntest::DoubleInput>(opt<int>("width"));
  }
};

TEST(StackedCellFactory, InputWidthsReachTheCells) {
  Graph g = newGraph(true);
  // These handles share their options with the pushed factories, which is what makes the checks
  // after construct possible.
  auto first = Accumulator<CellFactory>("prefix", "first");
  auto second = Accumulator<CellFactory>("prefix", "second");
  auto third = Accumulator<CellFactory>("prefix", "third");
  Expr lazy = floats(g, {1, 1}, {1.f});
  // Type and sizes are given once, on the stack, and the cells lack them. The 1024-wide input
  // stands between the first and second cell.
  auto stack = Accumulator<StackedCellFactory>("type", std::string("tanh"))("dimInput", 512)("dimState", 4)(
                   "prefix", "stack")
                   .push_back(first)
                   .push_back(Accumulator<FixedWidthInputFactory>("width", 1024))
                   .push_back(second)
                   .push_back(third);
  // Has to come before construct, which hands the lazy inputs to the first cell.
  stack.addLazyInput(lazy);
  auto cell = stack.construct(g)->as<rnn::StackedCell>();
  ASSERT_TRUE(cell);
  // The first cell takes the stack's own dimInput, the second the width of the input before it.
  // The third follows a cell directly, has no input of its own and gets 0.
  EXPECT_EQ(first.opt<int>("dimInput"), 512);
  EXPECT_EQ(second.opt<int>("dimInput"), 1024);
  EXPECT_EQ(third.opt<int>("dimInput"), 0);
  EXPECT_EQ(first.opt<std::string>("prefix"), "first");  // merging never overwrites
  EXPECT_EQ(third.opt<std::string>("type"), "tanh");
  // Lazy inputs of the stack go to its first cell only.
  EXPECT_EQ(cell->getLazyInputs(nullptr).size(), 1u);
  // The inputs occupy a place in the stack too: index 0 is the first cell, 1 the input, 2 the
  // second cell.
  EXPECT_TRUE((*cell)[2]->as<rnn::Cell>()->getLazyInputs(nullptr).empty());
}

TEST(RNNFactory, LayersGetInputWidthsAndAlternatingDirections) {
  Graph g = newGraph(true);
  std::vector<Accumulator<CellFactory>> layers = {Accumulator<CellFactory>("prefix", "l1"),
                                                 Accumulator<CellFactory>("prefix", "l2"),
                                                 Accumulator<CellFactory>("prefix", "l3")("dimInputExtra", 3)};
  // Layer 1 reads the 5-wide input and later layers the 6-wide state below them. The third adds
  // its dimInputExtra, 6 + 3 = 9.
  auto f = Accumulator<RNNFactory>("type", std::string("relu"))("dimInput", 5)("dimState", 6)("direction", 2);
  for(auto& l : layers)
    f = f.push_back(l);
  auto rnn = f.construct(g);
  EXPECT_EQ(rnn->numLayers(), 3u);
  EXPECT_EQ(layers[0].opt<int>("dimInput"), 5);
  EXPECT_EQ(layers[1].opt<int>("dimInput"), 6);
  EXPECT_EQ(layers[2].opt<int>("dimInput"), 9);
  // Direction 2 on the network is dealt out to the layers as 0, 1, 0.
  EXPECT_EQ(layers[0].opt<int>("direction"), 0);
  EXPECT_EQ(layers[1].opt<int>("direction"), 1);
  EXPECT_EQ(layers[2].opt<int>("direction"), 0);
  EXPECT_EQ(parameterShapes(g).at("l2_W"), Shape({6, 6}));

  Graph g2 = newGraph(true);
  auto l1 = Accumulator<CellFactory>("prefix", "a");
  auto l2 = Accumulator<CellFactory>("prefix", "b");
  // Direction 3 alternates the other way round, starting with 1.
  Accumulator<RNNFactory>("type", std::string("tanh"))("dimInput", 2)("dimState", 2)("direction", 3)
      .push_back(l1)
      .push_back(l2)
      .construct(g2);
  EXPECT_EQ(l1.opt<int>("direction"), 1);
  EXPECT_EQ(l2.opt<int>("direction"), 0);
}

float sig(float x) { return 1.f / (1.f + std::exp(-x)); }

// The transformer decoder's recurrent layer: one SSRU layer of width dim, stepped from a
// given state. Compared with the recurrence written out over the same weights.
TEST(RNNFactory, SsruNetworkMatchesTheRecurrenceLoop) {
  // Three different sizes, so that mixed-up time, batch and width strides cannot cancel out.
  const int T = 4, B = 3, D = 5;
  Graph g = newGraph(true);
  auto W = uniform(D * D, -0.5f, 0.5f, 1), Wf = uniform(D * D, -0.5f, 0.5f, 2), bf = uniform(D, -0.5f, 0.5f, 3);
  // The names are the network's prefix plus the cell's suffixes. They are registered first so that
  // the cell adopts these values.
  param(g, "decoder_l1_rnn_W", {D, D}, W);
  param(g, "decoder_l1_rnn_Wf", {D, D}, Wf);
  param(g, "decoder_l1_rnn_bf", {1, D}, bf);
  // The pushed cell factory is empty: type, prefix, sizes, dropout and normalisation all come down
  // from the network's options.
  auto rnn = Accumulator<RNNFactory>("type", std::string("ssru"))("prefix", "decoder_l1_rnn")("dimInput", D)(
                 "dimState", D)("dropout", 0.f)("layer-normalization", false)
                 .push_back(Accumulator<CellFactory>())
                 .construct(g);
  auto in = uniform(T * B * D, -1.f, 1.f, 4), c0 = uniform(B * D, -1.f, 1.f, 5);
  // Used as both output and cell of the start state, but only the cell matters, as an SSRU step
  // does not read the previous output.
  Expr start = floats(g, {1, 1, B, D}, c0);
  Expr out = rnn->transduce(floats(g, {T, B, D}, in), rnn::State{start, start});
  // Only expressions are taken here; their values exist after the forward run below.
  rnn::States last = rnn->lastStates();
  g->forward();

  // c is the state carried from step to step and starts as a copy of c0.
  std::vector<float> c = c0, expected;
  for(int t = 0; t < T; ++t)
    for(int b = 0; b < B; ++b)
      for(int k = 0; k < D; ++k) {
        // The forget gate starts from its bias, while the input product x has none.
        double x = 0, f = bf[k];
        for(int j = 0; j < D; ++j) {
          x += double(in[(t * B + b) * D + j]) * W[j * D + k];
          f += double(in[(t * B + b) * D + j]) * Wf[j * D + k];
        }
        // Updating in place is fine because an element depends only on its own old value, not on
        // its neighbours.
        float& ck = c[b * D + k];
        // The gate weighs the old cell and its complement the input: a gate of 0.75, cell 1 and x
        // = -3 give 0.75 - 0.75 = 0. The cell is carried on unrectified; only the output is cut at
        // zero.
        ck = float(sig(float(f)) * ck + (1 - sig(float(f))) * x);
        expected.push_back(std::max(ck, 0.f));
      }
  EXPECT_EQ(out->shape().elements(), T * B * D);
  expectNear(values(out), expected, 1e-5f);
  ASSERT_EQ(last.size(), 1u);
  // After the loop c holds the cell of step T - 1, negative values included.
  expectNear(values(last[0].cell), c, 1e-5f);
  // W, Wf and bf only: with normalisation off no gamma parameters may appear.
  EXPECT_EQ(parameterShapes(g).size(), 3u);
}

}  // namespace
}  // namespace valtren
