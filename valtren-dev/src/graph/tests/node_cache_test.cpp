#include "tensors/node_cache.h"

#include "graph/expression_graph.h"
#include "graph_test_nodes.h"
#include "node_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace valtren {
namespace {

using nodetest::values;
using testing::newGraph;
using testing::ScaleOp;

// Pieces of one size class come back for the next request of that class; each live piece is
// its own, whole and writable; sizes past the classes bypass the cache.
TEST(NodeCache, ReusesPiecesPerSizeClassAndKeepsLivePiecesApart) {
  for(std::size_t bytes : {std::size_t(1), std::size_t(17), std::size_t(300), std::size_t(1024), std::size_t(5000)}) {
    std::vector<void*> live;
    for(int i = 0; i < 50; ++i) {
      void* p = nodecache::take(bytes);
      std::memset(p, i, bytes);
      live.push_back(p);
    }
    EXPECT_EQ(std::set<void*>(live.begin(), live.end()).size(), live.size()) << bytes;
    for(int i = 0; i < 50; ++i)
      EXPECT_EQ(static_cast<unsigned char*>(live[i])[bytes - 1], i) << bytes;
    void* last = live.back();
    for(void* p : live)
      nodecache::give(p, bytes);
    void* again = nodecache::take(bytes);
    if(bytes <= 1024) {
      EXPECT_EQ(again, last) << bytes;
    }
    nodecache::give(again, bytes);
  }
}

// A graph built after clear() reuses the memory of the nodes the clear let go; a node still held
// from the earlier build keeps its own value and children, and the new nodes compute their own.
TEST(NodeCache, NodesBuiltAfterClearAreIndependentOfHeldOnes) {
  auto graph = newGraph(true);
  graph->reserveWorkspaceMB(1);
  Expr x = graph->constant({2, 2}, inits::fromValue(3.f));
  Expr held = graph->add(Expr(new ScaleOp(x, 2.f)));
  for(int i = 0; i < 20; ++i)
    graph->add(Expr(new ScaleOp(held, float(i))));
  graph->forward();
  const Chainable<Tensor>* heldNode = held.get();
  graph->clear();

  std::vector<Expr> built;
  for(int i = 0; i < 40; ++i) {
    Expr y = graph->constant({2, 2}, inits::fromValue(float(i)));
    built.push_back(graph->add(Expr(new ScaleOp(y, 10.f))));
  }
  graph->forward();
  for(int i = 0; i < 40; ++i) {
    EXPECT_NE(built[i].get(), heldNode);
    EXPECT_EQ(values(built[i]), std::vector<float>(4, 10.f * i)) << i;
  }
  EXPECT_EQ(values(held), std::vector<float>(4, 6.f));
  EXPECT_EQ(held->type(), "test_scale");
}

// A node made on one thread and dropped on another, after the first has ended: its piece joins
// the second thread's cache, and both threads' caches are given back when they end.
TEST(NodeCache, NodesMayBeFreedOnAnotherThread) {
  std::vector<void*> made;
  std::thread maker([&] {
    for(int i = 0; i < 100; ++i)
      made.push_back(nodecache::take(200));
  });
  maker.join();
  std::thread dropper([&] {
    void* own = nodecache::take(200);
    nodecache::give(own, 200);
    for(void* p : made)
      nodecache::give(p, 200);
    void* reused = nodecache::take(200);
    EXPECT_EQ(reused, made.back());
    nodecache::give(reused, 200);
  });
  dropper.join();
}

}  // namespace
}  // namespace valtren
