/*
 * Exercises top-k selection, where a node's own value holds the selected numbers and a tuple view
 * on it exposes their positions along the axis. The first test builds both ends of the ranking,
 * runs forward, reads numbers and positions, then seeds an adjoint and runs backward. The second
 * fixes which constructions the graph merges and which calls abort.
 */
#include "graph/node_operators_tuple.h"

#include "graph/expression_graph.h"

#include "node_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace valtren {
namespace {

using nodetest::expectAbort;
using nodetest::floats;
using nodetest::grads;
using nodetest::values;

std::vector<std::uint32_t> positions(const Tensor& t) {
  std::vector<std::uint32_t> v;
  t->get(v);
  return v;
}

TEST(TopKNode, SelectsValuesWithTheirPositions) {
  auto g = nodetest::training();
  auto x = floats(g, {2, 3}, {1, 5, 3, 9, 0, 9}, true);
  auto top = g->add(Expr(new TopKNodeOp(x, 2, 1, true)));
  auto view = nodeAs<TopKNodeOp>(top)->tupleView();
  auto bottom = g->add(Expr(new TopKNodeOp(x, 1, -1, false)));
  EXPECT_EQ(top->shape(), Shape({2, 2}));
  EXPECT_FALSE(view->trainable());
  g->forward();

  EXPECT_EQ(values(top), (std::vector<float>{5, 3, 9, 9}));
  std::vector<std::uint32_t> at = positions(view->val());
  EXPECT_EQ(at[0], 1u);
  EXPECT_EQ(at[1], 2u);
  // The second row is 9, 0, 9, so positions 0 and 2 tie; sorting them accepts either order.
  std::vector<std::uint32_t> tie(at.begin() + 2, at.end());
  std::sort(tie.begin(), tie.end());
  EXPECT_EQ(tie, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(values(bottom), (std::vector<float>{1, 0}));
  EXPECT_EQ(positions(nodeAs<TopKNodeOp>(bottom)->tupleValue()), (std::vector<std::uint32_t>{0, 1}));

  x->setZeroAdjoint();
  top->setOneAdjoint();
  top->backward();
  // An adjoint of one lands on the selected inputs, both tied nines included, and leaves 1 and 0
  // without gradient.
  EXPECT_EQ(grads(x), (std::vector<float>{0, 1, 1, 1, 0, 1}));
}

TEST(TopKNode, MemoisationAndFailures) {
  auto g = nodetest::training();
  auto x = floats(g, {2, 3}, {1, 5, 3, 9, 0, 9});
  auto top = g->add(Expr(new TopKNodeOp(x, 2, 1, true)));
  EXPECT_NE(g->add(Expr(new TopKNodeOp(x, 2, 1, false))), top);
  // Axis -1 is the same as axis 1 here, so the existing node comes back.
  EXPECT_EQ(g->add(Expr(new TopKNodeOp(x, 2, -1, true))), top);
  EXPECT_EQ(nodeAs<TopKNodeOp>(top)->tupleView(), nodeAs<TopKNodeOp>(top)->tupleView());

  Expr notTuple(new TupleViewNodeOp(x, {2, 3}, Type::uint32));
  expectAbort([&] { notTuple->val(); }, "Could not convert to tuple?");
  expectAbort([&] { nodeAs<TopKNodeOp>(top)->tupleView()->grad(); }, "There should be no gradients for tuple values");

  auto run = nodetest::training();
  // Asking for 4 of 3 columns passes construction and aborts in the forward run.
  run->add(Expr(new TopKNodeOp(floats(run, {2, 3}, std::vector<float>(6, 0.f)), 4, 1, true)));
  expectAbort([&] { run->forward(); }, "Cannot select more than 3 elements for axis 1");
}

}  // namespace
}  // namespace valtren
