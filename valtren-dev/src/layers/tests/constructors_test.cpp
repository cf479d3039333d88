// Factories and the multi-layer network: shared option sets, merging without overwriting, layers
// applied in order, and the output-layer adapter keeping its options to itself.

#include "layers/constructors.h"

#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;

// A factory holds a handle to its option set, so copying the Accumulator gives a second handle to
// the same set, and a write through either one is seen by the other. Building a factory from an
// Options object works differently: the values are taken over and the caller's object stays as it
// was.
TEST(Factory, CopiesShareTheirOptions) {
  Accumulator<mlp::DenseFactory> dense("prefix", "ff", "dim", 4);
  Accumulator<mlp::DenseFactory> copy = dense;
  copy("activation", 1);
  EXPECT_EQ(dense.opt<int>("activation"), 1);
  EXPECT_EQ(&dense("dim", 5), &dense);  // the chaining call returns the same accumulator
  // The 5 was written through the original one line earlier, so sharing is checked in both
  // directions: activation from copy to original, dim from original to copy.
  EXPECT_EQ(copy.opt<int>("dim"), 5);

  // Built from options: merged in, not shared.
  auto given = options("{dim: 4}");
  // Were the object adopted instead of merged, the setOpt below would turn the caller's 4 into 9.
  mlp::DenseFactory fromOptions(given);
  fromOptions.setOpt("dim", 9);
  EXPECT_EQ(given->get<int>("dim"), 4);

  // Merging keeps what is set and adds what is not.
  mlp::DenseFactory merged;
  merged.setOpt("dim", 4);
  // For dim the factory already holds 4, so the incoming 8 is dropped; prefix is unset, so x is
  // taken over.
  merged.mergeOpts(options("{dim: 8, prefix: x}"));
  EXPECT_EQ(merged.opt<int>("dim"), 4);
  EXPECT_EQ(merged.opt<std::string>("prefix"), "x");

  // Another copy, this time held through the base class. It still reads the options of the
  // original, hence dim 5. The type checks follow the class hierarchy: a dense factory counts as a
  // layer factory but not as an output factory.
  std::shared_ptr<Factory> held = std::make_shared<Accumulator<mlp::DenseFactory>>(dense);
  EXPECT_TRUE(held->is<mlp::LayerFactory>());
  EXPECT_FALSE(held->is<mlp::OutputFactory>());
  EXPECT_EQ(held->as<mlp::DenseFactory>()->opt<int>("dim"), 5);
}

TEST(Factory, LayersShareTheFactoryOptions) {
  auto graph = newGraph(true);
  Accumulator<mlp::DenseFactory> factory("prefix", "a", "dim", 3);
  auto first = factory.construct(graph);
  // The prefix changes after the first layer is built but before either layer is applied.
  // Parameters get their names during apply, so both layers ask for b_W and b_b, and the second
  // one finds what the first created. With options copied at construction the map would hold a_W
  // and a_b as well.
  factory("prefix", "b");
  auto second = factory.construct(graph);
  Expr x = constant(graph, {1, 2}, {1, 2});
  first->apply(x);
  second->apply(x);
  // The change reached the first layer too: both read "b".
  EXPECT_EQ(parameterShapes(graph), (std::map<std::string, Shape>{{"b_W", {2, 3}}, {"b_b", {1, 3}}}));
}

TEST(Factory, LookupTablesFromThreeOptions) {
  auto graph = newGraph(true);
  // The prefix is used unchanged as the matrix name, without a suffix such as the _W of a dense
  // layer. The matrix can be read right after construction, before any lookup.
  auto positions = Accumulator<ConstructingFactory<Embedding>>("prefix", "Wpos", "dimVocab", 16, "dimEmb", 4)
                       .construct(graph);
  EXPECT_EQ(positions->embeddingMatrix()->shape(), Shape({16, 4}));
  EXPECT_EQ(positions->embeddingMatrix()->name(), "Wpos");
}

// Two dense layers of different widths and the output layer: only the right order fits.
TEST(MLP, LayersAreAppliedInOrder) {
  auto graph = newGraph(true);
  // The widths run 3 to 5 to 4 to 6. Swapping the dense layers would put a 5-row weight behind an
  // input of width 3. The weights are registered first so that the layers find them by name. The
  // biases are not, and the expected value leaves them out, so the comparison also needs new
  // biases to start at zero.
  auto x = gaussian(2 * 3, 1), w1 = gaussian(3 * 5, 2), w2 = gaussian(5 * 4, 3), wt = gaussian(6 * 4, 4);
  param(graph, "l1_W", {3, 5}, w1);
  param(graph, "l2_W", {5, 4}, w2);
  param(graph, "out_Wt", {6, 4}, wt);
  auto net = Accumulator<mlp::MLPFactory>()
                 .push_back(Accumulator<mlp::DenseFactory>("prefix", "l1", "dim", 5, "activation", 3))
                 .push_back(Accumulator<mlp::DenseFactory>("prefix", "l2", "dim", 4))
                 .push_back(Accumulator<mlp::OutputFactory>("prefix", "out", "dim", 6))
                 .construct(graph);
  ASSERT_EQ(net->size(), 3u);
  Expr logits = net->applyAsLogits(constant(graph, {2, 3}, x)).getLogits();
  EXPECT_EQ(logits->shape(), Shape({2, 6}));
  graph->forward();
  auto h1 = matmul(x, w1, 2, 3, 5);
  for(auto& v : h1)
    v = v > 0.f ? v : 0.f;
  // The last product takes its weight transposed, because out_Wt is stored as {output, input},
  // here {6, 4}.
  auto expected = matmul(matmul(h1, w2, 2, 5, 4), wt, 2, 4, 6, true);
  expectNear(values(logits), expected, 1e-4f);
}

// The network's options reach the dense factories; the adapter keeps them from the wrapped
// output factory, which builds from its own.
TEST(MLP, NetworkOptionsMergeIntoLayerFactories) {
  auto graph = newGraph(true);
  // Each network option tests one path. The dense layer has no activation of its own, so it takes
  // the 1; it has a dim, so 99 must not replace its 4.
  Accumulator<mlp::MLPFactory> factory("activation", 1, "output-omit-bias", true, "dim", 99);
  auto net = factory.push_back(Accumulator<mlp::DenseFactory>("prefix", "l1", "dim", 4))
                 .push_back(Accumulator<mlp::OutputFactory>("prefix", "out", "dim", 6))
                 .construct(graph);
  net->apply(constant(graph, {1, 3}, {1, 2, 3}));
  // The presence of out_b shows that output-omit-bias stayed with the network and did not reach
  // the output factory.
  EXPECT_EQ(parameterShapes(graph), (std::map<std::string, Shape>{
                                        {"l1_W", {3, 4}}, {"l1_b", {1, 4}}, {"out_Wt", {6, 4}}, {"out_b", {1, 6}}}));
  EXPECT_EQ(countNodes(graph, "tanh"), 1u);
}

TEST(MLP, OutputFactoryTiesByName) {
  for(bool present : {true, false}) {
    SCOPED_TRACE(present ? "tied parameter present" : "no such parameter");
    auto graph = newGraph(true);
    if(present)
      graph->param("Wemb", {6, 4}, inits::glorotUniform());
    // The tied matrix is {6, 4}, the layout of a transposed output weight with 6 outputs over an
    // input of width 4. If the name is in the graph that matrix is used; if not, the layer falls
    // back to creating its own out_Wt.
    auto out = Accumulator<mlp::OutputFactory>("prefix", "out", "dim", 6).tieTransposed("Wemb").construct(graph);
    out->apply(constant(graph, {1, 4}, {1, 2, 3, 4}));
    EXPECT_EQ(graph->get("out_Wt") != nullptr, !present);
  }
}

TEST(MLP, LastLayerDecidesWhatTheNetworkOffers) {
  auto graph = newGraph(true);
  auto dense = Accumulator<mlp::MLPFactory>()
                   .push_back(Accumulator<mlp::DenseFactory>("prefix", "l1", "dim", 4))
                   .construct(graph);
  Expr x = constant(graph, {1, 3}, {1, 2, 3});
  EXPECT_EQ(dense->apply(x)->shape(), Shape({1, 4}));
  expectAbort([&] { dense->applyAsLogits(x); },
              "MLP::applyAsLogits() was called on an MLP whose last layer is not an IUnaryLogitLayer");
  // The call is refused for the kind of last layer, so even a null shortlist aborts.
  expectAbort([&] { dense->setShortlist(nullptr); },
              "setShortlist() called on an MLP with an output layer that does not support short lists");
  dense->clear();

  // A shortlist passes on to the output layer.
  auto withOutput = Accumulator<mlp::MLPFactory>()
                        .push_back(Accumulator<mlp::OutputFactory>("prefix", "out", "dim", 8))
                        .construct(graph);
  // Two ids out of 8 outputs leave two columns in the logits.
  auto shortlist = std::make_shared<data::Shortlist>(std::vector<IndexType>{1, 5});
  withOutput->setShortlist(shortlist);
  EXPECT_EQ(withOutput->applyAsLogits(x).getLogits()->shape(), Shape({1, 2}));
  // The shortlist is fixed once the layer has been applied with it. After clear() it can be
  // replaced, also by null.
  expectAbort([&] { withOutput->setShortlist(nullptr); }, "Output shortlist cannot be changed except after clear()");
  withOutput->clear();
  withOutput->setShortlist(nullptr);

  mlp::MLP empty(graph, std::make_shared<Options>());
  expectAbort([&] { empty.apply(x); }, "MLP has no layers");
  expectAbort([&] { empty.applyAsLogits(x); }, "MLP has no layers");
}

// A wrapped factory that builds nothing.
class NullLogitFactory : public mlp::LogitLayerFactory {
public:
  std::shared_ptr<IUnaryLogitLayer> construct(std::shared_ptr<ExpressionGraph>) override { return nullptr; }
};

TEST(MLP, AdapterRefusesAnEmptyLayer) {
  auto graph = newGraph(true);
  // The adapter builds the wrapped layer and then casts it to the general layer interface. A null
  // result fails that cast, so the error appears at construction and not as a null layer inside a
  // network.
  mlp::MLPFactory::AsLayerFactory<NullLogitFactory> adapter{NullLogitFactory()};
  expectAbort([&] { adapter.construct(graph); }, "Attempted to cast a Factory to LayerFactory that isn't one");
}

}  // namespace
}  // namespace valtren
