#include "graph/expr_list.h"
#include "graph/node_ops.h"

#include "graph/expression_graph.h"
#include "graph_test_nodes.h"
#include "node_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace valtren {
namespace {

using nodetest::values;
using testing::newGraph;
using testing::SumOp;

// Lists of every length around the in-place capacity keep their order, share the handles (not
// copies of the objects), copy independently, and let go of every handle on clear().
TEST(SmallHandleList, OrderSharingCopiesAndClear) {
  for(std::size_t n : {0u, 1u, 4u, 5u, 9u}) {
    std::vector<std::shared_ptr<int>> objects;
    SmallHandleList<std::shared_ptr<int>> list;
    for(std::size_t i = 0; i < n; ++i) {
      objects.push_back(std::make_shared<int>(static_cast<int>(i)));
      list.push_back(objects.back());
    }
    ASSERT_EQ(list.size(), n);
    EXPECT_EQ(list.empty(), n == 0);
    std::size_t i = 0;
    for(auto& h : list)
      EXPECT_EQ(h, objects[i++]) << n;

    SmallHandleList<std::shared_ptr<int>> copy = list;
    SmallHandleList<std::shared_ptr<int>> fromVector(objects);
    for(std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(copy[k], objects[k]);
      EXPECT_EQ(fromVector[k], objects[k]);
      EXPECT_EQ(objects[k].use_count(), 4) << n;
    }
    list.clear();
    EXPECT_TRUE(list.empty());
    for(std::size_t k = 0; k < n; ++k)
      EXPECT_EQ(objects[k].use_count(), 3) << n;
    // Reused after clear(): nothing of the old contents shows.
    auto fresh = std::make_shared<int>(-1);
    list.push_back(fresh);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front(), fresh);
    EXPECT_EQ(list.toVector(), std::vector<std::shared_ptr<int>>{fresh});
    EXPECT_EQ(copy.toVector(), objects);
  }
}

// Closures run in the order they were given, from in place or from the heap, and a moved list
// takes them along.
TEST(NodeOps, RunInOrderAtEveryLength) {
  for(int n : {0, 1, 3, 4, 7}) {
    std::vector<int> ran;
    NodeOps ops;
    for(int i = 0; i < n; ++i)
      ops.push_back([&ran, i]() { ran.push_back(i); });
    NodeOps moved(std::move(ops));
    EXPECT_TRUE(ops.empty());
    ASSERT_EQ(moved.size(), static_cast<std::size_t>(n));
    for(const auto& op : moved)
      op();
    for(std::size_t i = 0; i < moved.size(); ++i)
      moved[i]();
    std::vector<int> expected;
    for(int round = 0; round < 2; ++round)
      for(int i = 0; i < n; ++i)
        expected.push_back(i);
    EXPECT_EQ(ran, expected) << n;
  }
}

// A node of more children than the lists hold in place: its value sums all of them and its
// backward list gives each its gradient.
TEST(SmallHandleList, NodesOfManyChildrenComputeAndDifferentiate) {
  for(int n : {1, 4, 5, 9}) {
    auto graph = newGraph(false);
    std::vector<Expr> children;
    for(int i = 0; i < n; ++i)
      children.push_back(graph->param("p" + std::to_string(i), {2}, inits::fromValue(float(i + 1))));
    auto sum = graph->add(Expr(new SumOp(children)));
    graph->forward();
    EXPECT_EQ(values(sum), std::vector<float>(2, float(n * (n + 1) / 2))) << n;
    for(auto& c : children)
      c->setZeroAdjoint();
    sum->setOneAdjoint();
    sum->backward();
    for(int i = 0; i < n; ++i) {
      std::vector<float> g;
      children[i]->grad()->get(g);
      EXPECT_EQ(g, std::vector<float>(2, 1.f)) << n << " child " << i;
    }
  }
}

}  // namespace
}  // namespace valtren
