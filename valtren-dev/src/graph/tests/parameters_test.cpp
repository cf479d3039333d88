#include "graph/expression_graph.h"
#include "graph/expression_operators.h"

#include "graph_test_nodes.h"
#include "node_test_util.h"

#include <gtest/gtest.h>

namespace valtren {
namespace {

using nodetest::expectAbort;
using testing::newGraph;

TEST(Parameters, AlignedSizes) {
  struct Case {
    Shape shape;
    Type type;
    std::size_t bytes;
  } cases[] = {
      {{3, 5}, Type::float32, 256},         // 60 bytes of values
      {{256, 256}, Type::kwantmul8, 65792},  // 65,536 + the 4-byte multiplier
      {{64}, Type::float32, 256},
      {{65}, Type::float32, 512},
      {{7}, Type::float16, 256},
  };
  for(auto& k : cases)
    EXPECT_EQ(Parameters::alignedSize(k.shape, k.type, 256), k.bytes) << k.shape;
}

TEST(Parameters, ValuesLieInOneExactBlockInNameOrder) {
  auto graph = newGraph(false);
  auto b = graph->param("b", {3, 5}, inits::fromValue(2.f));
  auto a = graph->param("a", {3, 5}, inits::fromValue(1.f));
  auto c = graph->param("c", {65}, inits::fromValue(3.f));
  graph->forward();

  auto store = graph->params();
  EXPECT_EQ(store->valueAllocator()->allocator()->capacity(), 256u + 256u + 512u);
  auto base = static_cast<std::uint8_t*>(store->vals()->data());
  EXPECT_EQ(static_cast<std::uint8_t*>(a->val()->data()), base);
  EXPECT_EQ(static_cast<std::uint8_t*>(b->val()->data()), base + 256);
  EXPECT_EQ(static_cast<std::uint8_t*>(c->val()->data()), base + 512);
  EXPECT_EQ(b->val()->get<float>(14), 2.f);

  std::vector<std::string> order;
  for(auto& p : *store)
    order.push_back(p->name());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Parameters, EmptyStoreReservesNothing) {
  auto graph = newGraph(false);
  graph->forward();
  EXPECT_EQ(graph->params()->valueAllocator()->allocator()->capacity(), 0u);
}

std::size_t ownValueBytes(ExpressionGraph& graph) {
  std::size_t bytes = 0;
  for(auto& kv : graph.paramsByElementType())
    bytes += kv.second->valueAllocator()->allocator()->capacity();
  return bytes;
}

// Values laid out by one graph and handed over serve any number of graphs in place: no graph
// holds memory of its own for them, and they outlive the graph that laid them out.
TEST(Parameters, SharedValuesServeEveryGraphInPlace) {
  auto loader = newGraph(true);
  loader->setNamespace("F0");
  loader->param("w", {3, 5}, inits::fromValue(2.f));
  loader->param("ids", {3}, inits::fromVector(std::vector<IndexType>{7, 8, 9}), Type::uint32);
  loader->forward();
  loader->setReloaded(true);
  const void* wData = loader->get("w")->val()->data();
  auto shared = loader->shareParameters();
  EXPECT_EQ(shared->bytes(), 256u + 256u);
  EXPECT_EQ(shared->entries().size(), 2u);
  loader.reset();

  std::vector<std::shared_ptr<ExpressionGraph>> graphs{newGraph(true), newGraph(true)};
  for(auto& g : graphs) {
    g->useParameters(shared);
    EXPECT_TRUE(g->isReloaded());
    g->setNamespace("F0");
    auto w = g->get("w");
    ASSERT_TRUE(w);
    auto doubled = w * 2.f;
    g->forward();
    EXPECT_EQ(w->val()->data(), wData);
    EXPECT_EQ(w->val()->get<float>(14), 2.f);
    EXPECT_EQ(doubled->val()->get<float>(14), 4.f);
    auto ids = g->findParams("F0::ids", Type::uint32, true).second;
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->val()->get<IndexType>(2), 9u);
    EXPECT_EQ(ownValueBytes(*g), 0u);
  }

  // Like a reloaded graph, one that uses reloaded values refuses parameters it does not have; let
  // off that, its own parameter is laid out in its own memory beside the shared ones.
  auto mixed = newGraph(true);
  mixed->useParameters(shared);
  expectAbort([&] { mixed->param("own", {65}, inits::fromValue(3.f)); },
              "Graph was reloaded and parameter 'own' with type float32 (specified: false) is newly created");
  mixed->setReloaded(false);
  auto own = mixed->param("own", {65}, inits::fromValue(3.f));
  mixed->forward();
  EXPECT_EQ(ownValueBytes(*mixed), 512u);
  EXPECT_EQ(own->val()->get<float>(64), 3.f);
  EXPECT_EQ(mixed->get("F0::w")->val()->data(), wData);

  expectAbort([&] { mixed->useParameters(shared); }, "Parameter 'F0::ids' already exists");
  expectAbort([] { newGraph(false)->shareParameters(); }, "Only the parameters of an inference graph can be shared");
  expectAbort(
      [] {
        auto unrun = newGraph(true);
        unrun->param("w", {2}, inits::fromValue(1.f));
        unrun->shareParameters();
      },
      "Parameter 'w' has no value to share; the graph has not run forward");
}

TEST(Parameters, NamespaceAndLookup) {
  auto graph = newGraph(false);
  graph->setNamespace("F0");
  auto w = graph->param("Wemb", {2, 2}, inits::fromValue(1.f));
  EXPECT_EQ(w->name(), "F0::Wemb");
  EXPECT_EQ(graph->get("Wemb"), w);
  EXPECT_EQ(graph->params()->getMap().count("F0::Wemb"), 1u);
  EXPECT_FALSE(graph->get("missing"));

  // Asked again: the same node; the fixed flag follows the latest request.
  auto again = graph->param("Wemb", {2, 2}, inits::fromValue(9.f), true);
  EXPECT_EQ(again, w);
  EXPECT_FALSE(w->trainable());
  graph->param("Wemb", {2, 2}, inits::fromValue(9.f), false);
  EXPECT_TRUE(w->trainable());
}

// Look-ups go by the full name, whichever namespace is current, and a store that was cleared and
// filled again hands out the new parameters, never the ones it held before.
TEST(Parameters, LookupFollowsTheFullNameAndTheStoresContents) {
  auto graph = newGraph(false);
  graph->setNamespace("F0");
  auto a = graph->param("a", {2}, inits::fromValue(1.f));
  graph->setNamespace("F1");
  auto b = graph->param("a", {2}, inits::fromValue(2.f));
  EXPECT_NE(a, b);
  EXPECT_EQ(b->name(), "F1::a");
  EXPECT_EQ(graph->get("a"), b);
  graph->setNamespace("");
  EXPECT_EQ(graph->get("F0::a"), a);
  EXPECT_EQ(graph->param("F0::a", {2}, inits::fromValue(9.f)), a);
  EXPECT_FALSE(graph->get("a"));

  graph->params()->clear();
  EXPECT_FALSE(graph->get("F0::a"));
  graph->setNamespace("F0");
  auto again = graph->param("a", {2}, inits::fromValue(3.f));
  EXPECT_NE(again, a);
  EXPECT_EQ(graph->get("a"), again);
  EXPECT_EQ(graph->params()->get("F0::a"), again);
}

// An inference graph keeps the parameters it finds again once their values are set, in the order
// a step asks for them. What it hands out still follows the stores: the same node for the same
// request in any order and namespace, the fixed flag of the latest request, a shape or a type
// that does not fit refused as before, and a store cleared and filled again gives the new node.
TEST(Parameters, SettledLookupsOfAnInferenceGraphFollowTheStores) {
  auto graph = newGraph(true);
  auto init = [] { return inits::fromValue(1.f); };
  graph->setNamespace("F0");
  auto a = graph->param("a", {2, 3}, init());
  auto b = graph->param("b", {3}, init());
  auto q = graph->param("q", {4}, init(), Type::int8);
  graph->setNamespace("F1");
  auto c = graph->param("a", {2, 3}, init());
  graph->forward();
  // The first round finds them in the stores, the later ones where they were kept.
  for(int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    graph->setNamespace("F0");
    EXPECT_EQ(graph->param("a", {2, 3}, init()), a);
    EXPECT_EQ(graph->param("b", {3}, init()), b);
    EXPECT_EQ(graph->param("q", {4}, init()), q);
    graph->setNamespace("F1");
    EXPECT_EQ(graph->param("a", {2, 3}, init()), c);
    graph->setNamespace("");
    EXPECT_EQ(graph->param("F0::a", {2, 3}, init()), a);
  }
  graph->setNamespace("F0");
  EXPECT_EQ(graph->param("q", {4}, init()), q);
  EXPECT_EQ(graph->param("b", {3}, init()), b);
  EXPECT_EQ(graph->param("a", {2, 3}, init()), a);
  for(bool fixed : {true, true, false, false}) {
    EXPECT_EQ(graph->param("a", {2, 3}, init(), fixed), a);
    EXPECT_EQ(a->trainable(), !fixed);
  }
  expectAbort([&]() { graph->param("a", {3, 2}, init()); },
              "Requested shape shape=3x2 size=6 for existing parameter 'F0::a' does not match original shape "
              "shape=2x3 size=6");
  expectAbort([&]() { graph->param("q", {4}, init(), Type::float32); },
              "Parameter with name 'F0::q' already exists and has type int8");
  EXPECT_EQ(graph->param("q", {4}, init(), Type::int8), q);

  graph->params()->clear();
  auto again = graph->param("a", {2, 3}, init());
  EXPECT_NE(again, a);
  EXPECT_EQ(graph->param("a", {2, 3}, init()), again);
  EXPECT_EQ(graph->param("q", {4}, init()), q);
}

// A parameter named in pieces is the parameter of the joined name, however the pieces split it.
// An inference graph that finds it again where it kept it makes no initializer (the first request
// after its value is set still goes to the store); a training graph asks the store every time.
TEST(Parameters, NamesInPiecesAreTheJoinedName) {
  for(bool inference : {true, false}) {
    SCOPED_TRACE(inference);
    auto graph = newGraph(inference);
    graph->setNamespace("F0");
    int made = 0;
    auto init = [&made] {
      ++made;
      return inits::fromValue(1.f);
    };
    const std::string layer = "decoder_l1_self", which = "q";
    auto w = graph->param(ParamName{layer, "_W", which}, {2, 3}, init, Type::float32, false, false);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(graph->get("decoder_l1_self_Wq"), w);
    graph->forward();
    for(int round = 0; round < 2; ++round) {
      EXPECT_EQ(graph->param(ParamName{layer, "_W", which}, {2, 3}, init, Type::float32, false, false), w);
      EXPECT_EQ(graph->param(ParamName{"decoder_l1", "_self_W", "q"}, {2, 3}, init, Type::float32, false, false), w);
      EXPECT_EQ(graph->param("decoder_l1_self_Wq", {2, 3}, inits::fromValue(1.f)), w);
    }
    auto other = graph->param(ParamName{layer, "_W", "k"}, {2, 3}, init, Type::float32, false, false);
    EXPECT_NE(other, w);
    EXPECT_EQ(graph->get("decoder_l1_self_Wk"), other);
    EXPECT_EQ(made, inference ? 3 : 6);
  }
}

// Names of one length that differ in a single byte, wherever it falls and however the pieces
// split them, are different parameters when found again as when first found.
TEST(Parameters, KeptLookupsTellNamesApartByEveryByte) {
  auto graph = newGraph(true);
  graph->setNamespace("F0");
  const std::string base = "decoder_l1_context_Wo_ln_scal";  // 29 bytes: whole words and a tail
  std::vector<std::string> names{base};
  for(std::size_t at = 0; at < base.size(); ++at) {
    names.push_back(base);
    names.back()[at] = base[at] == 'x' ? 'y' : 'x';
  }
  std::vector<Expr> made;
  for(auto& name : names)
    made.push_back(graph->param(name, {2}, inits::fromValue(1.f)));
  graph->forward();
  for(int round = 0; round < 2; ++round) {
    for(std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      SCOPED_TRACE(name);
      for(std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{17}, name.size()}) {
        const std::string_view whole(name);
        ParamName pieces{whole.substr(0, cut), whole.substr(cut, 9), whole.substr(std::min(name.size(), cut + 9))};
        EXPECT_EQ(graph->param(
                      pieces, {2}, [] { return inits::fromValue(1.f); }, Type::float32, false, false),
                  made[i]);
      }
    }
  }
}

TEST(Parameters, TypesAcrossStores) {
  auto graph = newGraph(false);
  auto q = graph->param("q", {4}, inits::fromValue(1.f), Type::int8);
  EXPECT_EQ(graph->paramsByElementType().size(), 2u);
  // Without a type the name is found in whichever store holds it.
  EXPECT_EQ(graph->param("q", {4}, inits::fromValue(1.f)), q);
  expectAbort([&]() { graph->param("q", {4}, inits::fromValue(1.f), Type::float32); },
              "Parameter with name 'q' already exists and has type int8");
}

TEST(Parameters, Aborts) {
  auto graph = newGraph(false);
  graph->param("w", {2, 3}, inits::fromValue(1.f));
  expectAbort([&]() { graph->param("w", {3, 2}, inits::fromValue(1.f)); },
              "Requested shape shape=3x2 size=6 for existing parameter 'w' does not match original shape shape=2x3 size=6");

  auto store = graph->params();
  expectAbort([&]() { store->add(graph->get("w"), "w"); }, "Parameter 'w' already exists");
  auto half = std::make_shared<Parameters>(Type::float16);
  expectAbort([&]() { half->add(graph->get("w"), "x"); },
              "Requested parameter type (float32) is different from chosen parameter type (float16)");

  graph->setReloaded(true);
  expectAbort([&]() { graph->param("new", {2}, inits::fromValue(1.f)); },
              "Graph was reloaded and parameter 'new' with type float32 (specified: false) is newly created");
  graph->setReloaded(false);

  // Values are laid out once; a parameter made afterwards has none.
  graph->forward();
  graph->param("late", {2}, inits::fromValue(1.f));
  expectAbort([&]() { graph->forward(); },
              "Parameters should be allocated by their graph. Parameter late was not");

  auto typed = std::make_shared<ExpressionGraph>();
  typed->setDevice();
  typed->setDefaultElementType(Type::float32);
  EXPECT_EQ(typed->params()->getElementType(), Type::float32);
}

TEST(Parameters, ClearEmptiesStoreAndGradientsAreLaidOutToo) {
  auto graph = newGraph(false);
  auto p = graph->param("p", {3}, inits::fromValue(1.f));
  graph->forward();
  auto store = graph->params();
  store->allocateBackward();
  ASSERT_TRUE(p->grad());
  store->grads()->set(5.f);
  store->setZeroAdjoint();
  EXPECT_EQ(p->grad()->get<float>(2), 0.f);

  store->clear();
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(store->get("p"));
}

}  // namespace
}  // namespace valtren
