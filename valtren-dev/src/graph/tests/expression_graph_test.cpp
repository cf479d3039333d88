/*
 * Builds small graphs from test nodes and checks which nodes are merged, when they run, and how
 * long their values and memory last. Most tests follow one path: create leaves, add operators,
 * call forward, then read values or counters. Tests of reuse go on to drop their handles, clear
 * the graph and build the same nodes again. SumOp counts its runs and live objects in static
 * members, so a test that reads a counter first sets it to zero.
 */
#include "graph/expression_graph.h"
#include "graph/expression_operators.h"
#include "graph/node_operators.h"

#include "graph_test_nodes.h"
#include "node_test_util.h"

#include <gtest/gtest.h>

namespace valtren {
namespace {

using nodetest::expectAbort;
using nodetest::values;
using testing::CollidingScaleOp;
using testing::newGraph;
using testing::ScaleOp;
using testing::SumOp;

TEST(ExpressionGraph, EqualNodesOfOneRunAreMergedOnce) {
  auto graph = newGraph(false);
  auto a = graph->constant({4}, inits::fromValue(1.f));
  auto b = graph->constant({4}, inits::fromValue(2.f));
  SumOp::runs = 0;
  auto first = graph->add(Expr(new SumOp({a, b})));
  std::size_t count = graph->nodeCount();
  // An equal node is already in the graph, so add hands back that one and the node count stays the
  // same.
  auto second = graph->add(Expr(new SumOp({a, b})));
  EXPECT_EQ(first, second);
  EXPECT_EQ(graph->nodeCount(), count);

  // Another name or another order of children is another node.
  Expr named(new SumOp({a, b}));
  // The name has to be set before add, which compares the node as it is at that moment.
  named->setName("n");
  EXPECT_NE(graph->add(named), first);
  EXPECT_NE(graph->add(Expr(new SumOp({b, a}))), first);

  graph->forward();
  // Four sums were offered and one was merged, which leaves the first, the named and the swapped
  // one to run.
  EXPECT_EQ(SumOp::runs, 3);
  EXPECT_EQ(values(first), std::vector<float>(4, 3.f));
}

// An inference graph merges the nodes that outlive a run and computes the others as often as they
// are built, with the same values: within a run of a search they are hardly ever equal.
TEST(ExpressionGraph, InferenceMergesOnlyNodesThatOutliveTheRun) {
  auto graph = newGraph(true);
  auto a = graph->constant({4}, inits::fromValue(1.f));
  auto b = graph->constant({4}, inits::fromValue(2.f));
  SumOp::runs = 0;
  auto first = graph->add(Expr(new SumOp({a, b})));
  auto second = graph->add(Expr(new SumOp({a, b})));
  // Both children are constants, so these sums belong to this run alone and stay separate nodes.
  EXPECT_NE(first, second);
  auto w = graph->param("w", {4}, inits::fromValue(3.f));
  auto third = graph->add(Expr(new SumOp({w, w})));
  ASSERT_TRUE(third->memoize());
  EXPECT_EQ(graph->add(Expr(new SumOp({w, w}))), third);
  graph->forward();
  // Two runs for the unmerged pair and one for the memoised sum, which was offered twice.
  EXPECT_EQ(SumOp::runs, 3);
  EXPECT_EQ(values(first), values(second));
  EXPECT_EQ(values(third), std::vector<float>(4, 6.f));
}

TEST(ExpressionGraph, ParameterOnlySubgraphIsComputedOncePerStore) {
  auto graph = newGraph(true);
  auto build = [&]() {
    // The same name on a later build yields the same parameter, so the scale node over it can be
    // found again.
    auto w = graph->param("w", {2, 2}, inits::fromValue(1.5f));
    auto prepared = graph->add(Expr(new ScaleOp(w, 2.f)));  // parameters only: memoised
    auto x = graph->constant({2, 2}, inits::fromValue(1.f));
    auto y = graph->add(Expr(new SumOp({prepared, x})));
    return std::make_pair(prepared, y);
  };

  auto run1 = build();
  EXPECT_TRUE(run1.first->memoize());
  // One constant among the children is enough to keep the sum from being memoised.
  EXPECT_FALSE(run1.second->memoize());
  graph->forward();
  // 1.5 * 2 = 3 from the prepared node, plus 1 from the constant.
  EXPECT_EQ(values(run1.second), std::vector<float>(4, 4.f));
  auto prepared = run1.first;
  // Drops the handles to this run before clear, as a held handle would keep its node and memory
  // alive. Only the memoised node is still held, for comparison with later builds.
  run1 = {};
  graph->clear();

  for(int batch = 0; batch < 3; ++batch) {
    auto run = build();
    EXPECT_EQ(run.first, prepared);
    // Read before forwardNext, so the 3 can only come from the first run.
    EXPECT_EQ(values(run.first), std::vector<float>(4, 3.f));  // value kept, not recomputed
    for(auto& n : graph->nodesForward())
      EXPECT_NE(n, prepared);
    graph->forwardNext();
    EXPECT_EQ(values(run.second), std::vector<float>(4, 4.f));
    run = {};
    graph->clear();
  }
}

TEST(ExpressionGraph, NodeClearedBeforeItRanIsBuiltAgain) {
  auto graph = newGraph(true);
  auto build = [&]() {
    auto w = graph->param("w", {2, 2}, inits::fromValue(1.5f));
    return graph->add(Expr(new ScaleOp(w, 2.f)));  // parameters only: memoised
  };
  auto unrun = build();
  unrun = {};
  // The scale node was memoised but has no value yet. The next build must still get a node that
  // forward computes, not one taken for finished.
  graph->clear();  // before any forward pass

  auto prepared = build();
  graph->forward();
  EXPECT_EQ(values(prepared), std::vector<float>(4, 3.f));
}

TEST(ExpressionGraph, HashCollisionDoesNotSubstituteAnUnrelatedNode) {
  auto graph = newGraph(true);
  auto w = graph->param("w", {3}, inits::fromValue(1.f));
  auto twice = graph->add(Expr(new CollidingScaleOp(w, 2.f)));
  auto thrice = graph->add(Expr(new CollidingScaleOp(w, 3.f)));
  // Makes sure the test bites: with equal hashes, only a comparison of the nodes themselves can
  // tell factor 2 from factor 3.
  ASSERT_EQ(twice->hash(), thrice->hash());
  ASSERT_TRUE(twice->memoize());
  EXPECT_NE(twice, thrice);
  graph->forward();
  EXPECT_EQ(values(twice), std::vector<float>(3, 2.f));
  EXPECT_EQ(values(thrice), std::vector<float>(3, 3.f));

  // In a later build each finds its own node again.
  graph->clear();
  auto w2 = graph->param("w", {3}, inits::fromValue(1.f));
  // Asked for in the opposite order to the first build, so that returning simply the first match
  // for the hash would fail on at least one of the two.
  EXPECT_EQ(graph->add(Expr(new CollidingScaleOp(w2, 3.f))), thrice);
  EXPECT_EQ(graph->add(Expr(new CollidingScaleOp(w2, 2.f))), twice);
}

TEST(ExpressionGraph, ClearKeepsMemoryThatLiveHandlesUse) {
  auto graph = newGraph(false);
  auto a = graph->constant({64}, inits::fromValue(7.f));
  auto kept = graph->add(Expr(new SumOp({a})));
  graph->forward();
  // Clears while both a and kept are still held, so their memory must not go back to the
  // workspace.
  graph->clear();

  // The next build fills the workspace; the held value must survive it untouched.
  for(int i = 0; i < 4; ++i) {
    auto c = graph->constant({64}, inits::fromValue(-1.f));
    graph->add(Expr(new SumOp({c})));
  }
  graph->forward();
  ASSERT_TRUE(kept->val()->data() != nullptr);
  EXPECT_EQ(values(kept), std::vector<float>(64, 7.f));

  // Once the handle is gone, the memory returns.
  graph->clear();
  kept = nullptr;
  // The constant has a value of its own in the workspace, so its handle has to go as well before
  // everything can be free.
  a = nullptr;
  graph->clear();
  auto allocator = graph->allocator();
  EXPECT_EQ(allocator->available(), allocator->capacity());
}

// A node takes its graph from its first child without holding it: once the graph is gone, a node
// built on a handle that outlived it is refused instead of reaching freed memory.
TEST(ExpressionGraph, NodeOnAHandleThatOutlivedItsGraphIsRefused) {
  Expr kept;
  {
    auto graph = newGraph(true);
    kept = graph->constant({4}, inits::fromValue(2.f));
    Expr negated = -kept;
    EXPECT_EQ(negated->graph(), graph);
    graph->forward();
    EXPECT_EQ(values(negated), std::vector<float>(4, -2.f));
  }
  // The graph died with the block, its last shared owner. The node reports null instead of a stale
  // pointer.
  EXPECT_EQ(kept->graph(), nullptr);
  expectAbort([&]() { -kept; }, "Node of type negate was built after its graph was released");
}

TEST(ExpressionGraph, InferenceReleasesChildrenAfterTheyRan) {
  auto graph = newGraph(true);
  SumOp::alive = 0;
  auto c = graph->constant({2}, inits::fromValue(1.f));
  auto inner = graph->add(Expr(new SumOp({c})));
  auto outer = graph->add(Expr(new SumOp({inner})));
  // With these handles gone, the inner sum is kept only by the outer node and the graph, so its
  // release can be seen in the alive counter.
  inner = nullptr;
  c = nullptr;
  EXPECT_EQ(SumOp::alive, 2);

  graph->forward();
  // An inference graph cuts the links to the children once a node has run. The outer value stays
  // readable because it has its own tensor.
  EXPECT_TRUE(outer->children().empty());
  EXPECT_EQ(SumOp::alive, 1);  // the inner node had only its consumer
  EXPECT_EQ(values(outer), std::vector<float>(2, 1.f));

  graph->forwardNext();  // nothing listed: nothing happens
  EXPECT_TRUE(graph->nodesForward().empty());
}

TEST(ExpressionGraph, MissingChildValueAborts) {
  auto graph = newGraph(false);
  auto c = graph->constant({2}, inits::fromValue(1.f));
  graph->forward();
  // The constant has already run and is not listed again, so nothing restores its value before the
  // new sum asks for it.
  c->free();
  auto sum = graph->add(Expr(new SumOp({c})));
  expectAbort([&]() { graph->forward(); }, "De-allocated child 0 const of 1 test_sum");
  EXPECT_EQ(graph->nodesForward().front(), sum);  // the failing node stays listed
}

TEST(ExpressionGraph, MarkedNodesPrintTheirValue) {
  auto graph = newGraph(false);
  auto c = graph->constant({2}, inits::fromValue(1.f));
  auto sum = graph->add(Expr(new SumOp({c})));
  // The mark only takes effect when the node runs, which is why stderr is captured around forward.
  sum->debug("after the sum");
  ::testing::internal::CaptureStderr();
  graph->forward();
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Debug: after the sum op=test_sum"), std::string::npos) << printed;
}

TEST(ExpressionGraph, TopNodesAreTheTrainableRoots) {
  auto graph = newGraph(false);
  auto p = graph->param("p", {2}, inits::fromValue(1.f));
  auto a = graph->add(Expr(new SumOp({p})));
  auto b = graph->add(Expr(new SumOp({a, p})));
  // The first sum is consumed by the second and the parameter by both, so b is the only root left.
  EXPECT_EQ(graph->topNodes().size(), 1u);
  EXPECT_EQ(graph->topNodes().count(b), 1u);
  // The parameter and the two sums.
  EXPECT_EQ(graph->nodesBackward().size(), 3u);
  EXPECT_TRUE(newGraph(true)->topNodes().empty());
}

TEST(ExpressionGraph, DeviceAndDefaultTypeOrder) {
  auto graph = newGraph(false);
  auto backend = graph->getBackend();
  auto tensors = graph->getTensors();
  auto params = graph->params();
  // Setting the device again on a graph that has one must keep the backend, tensors and parameters
  // already in use.
  graph->setDevice({0, DeviceType::cpu});
  EXPECT_EQ(graph->getBackend(), backend);
  EXPECT_EQ(graph->getTensors(), tensors);
  EXPECT_EQ(graph->params(), params);

  // Repeating the current type is accepted even though parameter objects exist; only a different
  // type aborts.
  graph->setDefaultElementType(Type::float32);
  expectAbort([&]() { graph->setDefaultElementType(Type::float16); },
              "Parameter objects already exist, cannot change default type from float32 to float16");

  auto fresh = std::make_shared<ExpressionGraph>();
  fresh->setDefaultElementType(Type::float16);
  expectAbort([&]() { fresh->params(); }, "No parameter object has been created");
  // Creates the parameter object with the type chosen before, so the type has to be set first.
  fresh->setDevice();
  EXPECT_EQ(fresh->params()->getElementType(), Type::float16);
}

TEST(ExpressionGraph, LeafCreators) {
  auto graph = newGraph(false);
  auto indexee = graph->constant({2, 3, 4}, inits::fromValue(0.f));
  auto idx = graph->indices({4, 0, 2, 1, 3}, indexee, -1);
  // Five indices along the last axis of a rank 3 tensor: the other axes become 1, so the result
  // broadcasts against it.
  EXPECT_EQ(idx->shape(), Shape({1, 1, 5}));
  EXPECT_EQ(idx->valueType(), Type::uint32);
  auto flat = graph->indices({9, 8});
  auto ones = graph->ones({2, 2});
  auto mask = graph->dropoutMask(0.5f, {4, 4});
  graph->forward();

  std::vector<std::uint32_t> got;
  flat->val()->get(got);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{9, 8}));
  EXPECT_EQ(values(ones), std::vector<float>(4, 1.f));
  // Kept entries are scaled by 1 / (1 - 0.5) = 2, so that the expected value stays 1.
  for(float v : values(mask))
    EXPECT_TRUE(v == 0.f || v == 2.f) << v;

  expectAbort([&]() { graph->checkNaN(ones->val()); }, "Not implemented");
}

TEST(ExpressionGraph, CreatorsNeedASharedGraph) {
  ExpressionGraph onStack(false);
  onStack.setDevice();
  // Creators need a shared pointer to the graph itself, which an object on the stack cannot give;
  // setDevice above works without one.
  EXPECT_THROW(onStack.constant({1}, inits::fromValue(0.f)), std::bad_weak_ptr);
}

TEST(ExpressionGraph, CheckpointingBuildsSubtapes) {
  auto graph = newGraph(false);
  graph->setCheckpointing(true);
  auto p = graph->param("p", {2}, inits::fromValue(1.f));
  auto a = graph->add(Expr(new SumOp({p})));
  auto b = graph->add(Expr(new SumOp({a})));
  // The only node marked by hand. The marks on b and c checked below are set by the graph during
  // forward.
  a->markCheckpoint();
  auto c = graph->add(Expr(new SumOp({b})));
  graph->forward();
  // c is the top node; b lies in c's subtape, which is emptied after its members are marked.
  EXPECT_TRUE(c->isCheckpoint());
  EXPECT_TRUE(b->isCheckpoint());
  ASSERT_TRUE(c->getSubtape());
  EXPECT_TRUE(c->getSubtape()->empty());
  ASSERT_TRUE(a->getSubtape());
  EXPECT_TRUE(a->getSubtape()->empty());  // a checkpoint over a leaf recomputes nothing
}

// Repeated batches over a steady model: after the first one nothing keeps growing.
TEST(ExpressionGraphSoak, WorkspaceAndMemoTablesStopGrowing) {
  auto graph = newGraph(true);
  graph->reserveWorkspaceMB(1);
  std::size_t capacityAfterFirst = 0, usedAfterFirst = 0, cacheAfterFirst = 0, longtermAfterFirst = 0;
  for(int batch = 0; batch < 300; ++batch) {
    auto w = graph->param("w", {8, 8}, inits::fromValue(0.5f));
    auto prepared = graph->add(Expr(new ScaleOp(w, 2.f)));
    Expr x = graph->constant({8, 8}, inits::fromValue(static_cast<float>(batch)));
    for(int step = 0; step < 5; ++step) {
      x = graph->add(Expr(new SumOp({x, prepared})));
      // Runs after every step, as a search does, so each pass computes only the nodes added since
      // the last one.
      graph->forward();
    }
    // Prepared is 0.5 * 2 = 1 and is added five times to a start value of batch: 5 for batch 0,
    // 304 for batch 299.
    EXPECT_EQ(values(x)[0], batch + 5.f);
    auto tensors = graph->getTensors();
    // Measured before x is dropped and the graph cleared, while the batch still occupies its
    // memory.
    std::size_t used = graph->allocator()->capacity() - graph->allocator()->available();
    x = nullptr;
    graph->clear();

    // The first batch also creates the parameter and the memoised node, so its figures are the
    // baseline the later ones must match exactly.
    if(batch == 0) {
      capacityAfterFirst = graph->allocator()->capacity();
      usedAfterFirst = used;
      cacheAfterFirst = tensors->getCacheAllocator()->allocator()->capacity();
      longtermAfterFirst = tensors->longtermEntries();
    }
    ASSERT_EQ(graph->allocator()->capacity(), capacityAfterFirst) << "batch " << batch;
    ASSERT_EQ(used, usedAfterFirst) << "batch " << batch;
    ASSERT_EQ(tensors->getCacheAllocator()->allocator()->capacity(), cacheAfterFirst) << "batch " << batch;
    ASSERT_EQ(tensors->longtermEntries(), longtermAfterFirst) << "batch " << batch;
    ASSERT_EQ(tensors->shorttermEntries(), 0u);
    ASSERT_EQ(graph->allocator()->available(), graph->allocator()->capacity());
  }
}

}  // namespace
}  // namespace valtren
