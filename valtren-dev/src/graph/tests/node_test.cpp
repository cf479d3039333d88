/*
 * Checks the behaviour that graph nodes share: hashing and equality, flags inherited from
 * children, type agreement, labels, backward runs, gradient and memory handling, and recorders.
 * Leaf and lambda nodes follow, with their own rules for identity. Hashes are recomputed here by
 * small local functions and compared with what the nodes report, so a change to the recipe in
 * either place makes the first test fail. Tests that read values or gradients run the graph
 * forward first, then seed adjoints, then go backward.
 */
#include "graph/expression_operators.h"
#include "graph/lambda_node.h"
#include "graph/node_operators.h"

#include "graph_test_nodes.h"
#include "node_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace valtren {
namespace {

using testing::newGraph;
using testing::ScaleOp;
using testing::SumOp;

// The hash recipe written out independently of the engine's helpers.
std::uint64_t fnv(const void* data, std::size_t n) {
  // The xor comes before the multiply, and swapping them would change the hashes. With no bytes at
  // all the starting number is returned.
  std::uint64_t h = 14695981039346656037ULL;
  for(std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<const unsigned char*>(data)[i];
    h *= 1099511628211ULL;
  }
  return h;
}
// Takes the bytes from lowest to highest by shifting, so the result does not depend on the byte
// order of the machine.
std::uint64_t fnv64(std::uint64_t v) {
  unsigned char b[8];
  for(int i = 0; i < 8; ++i)
    b[i] = static_cast<unsigned char>(v >> (8 * i));
  return fnv(b, 8);
}
// The running hash is shifted into the result, so the order of the mixed-in parts matters and the
// two arguments cannot be exchanged.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return h ^ (v + 2654435769ULL + (h << 6) + (h >> 2)); }

TEST(Node, HashFollowsTheRecipe) {
  auto graph = newGraph(false);
  auto a = graph->constant({2}, inits::fromValue(1.f));
  auto b = graph->constant({2}, inits::fromValue(2.f));

  // Leaves hash their own address.
  EXPECT_EQ(a->hash(), fnv64(reinterpret_cast<std::uintptr_t>(static_cast<Node*>(a.get()))));

  auto sum = graph->add(Expr(new SumOp({a, b})));
  // A node that was never named hashes under "none". The parts are folded in a fixed order: name,
  // type string, the number below, then the children's hashes from first to last.
  std::string name = "none", type = "test_sum";
  std::uint64_t h = fnv(name.data(), name.size());
  h = mix(h, fnv(type.data(), type.size()));
  h = mix(h, fnv64(1028));
  h = mix(h, fnv64(a->hash()));
  h = mix(h, fnv64(b->hash()));
  EXPECT_EQ(sum->hash(), h);

  // A float member folds in its four bytes; -0 hashes as +0.
  float factor = 0.5f;
  std::uint32_t bits;
  // Copying the bits avoids reading a float through a pointer to another type; the bytes are then
  // laid out lowest first, as above.
  std::memcpy(&bits, &factor, 4);
  unsigned char fb[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                         static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  Expr scaled(new ScaleOp(a, factor));
  std::string scaleType = "test_scale";
  std::uint64_t hs = mix(fnv(name.data(), name.size()), fnv(scaleType.data(), scaleType.size()));
  hs = mix(mix(hs, fnv64(1028)), fnv64(a->hash()));
  // The factor goes in last, after the part shared by all nodes.
  EXPECT_EQ(scaled->hash(), mix(hs, fnv(fb, 4)));

  Expr plusZero(new ScaleOp(a, 0.f)), minusZero(new ScaleOp(a, -0.f));
  EXPECT_EQ(plusZero->hash(), minusZero->hash());
  EXPECT_TRUE(plusZero->equal(minusZero));
}

TEST(Node, NameAndMembersSeparateOtherwiseEqualNodes) {
  auto graph = newGraph(false);
  auto a = graph->constant({2}, inits::fromValue(1.f));
  // Built without adding them to the graph, so x and y remain two objects and their equality is a
  // real comparison.
  Expr x(new SumOp({a})), y(new SumOp({a})), named(new SumOp({a}));
  named->setName("other");
  EXPECT_TRUE(x->equal(y));
  EXPECT_EQ(x->hash(), y->hash());
  EXPECT_FALSE(x->equal(named));
  EXPECT_NE(x->hash(), named->hash());
  // The children, type and name agree here, and the factor alone separates the nodes.
  EXPECT_FALSE(Expr(new ScaleOp(a, 1.f))->equal(Expr(new ScaleOp(a, 2.f))));
}

TEST(Node, TrainableAndMemoizeComeFromTheChildren) {
  auto graph = newGraph(true);  // parameters are memoised in inference mode
  auto p = graph->param("p", {2}, inits::fromValue(1.f));
  // The last argument fixes the parameter, so it counts as not trainable.
  auto fixed = graph->param("fixed", {2}, inits::fromValue(1.f), true);
  auto c = graph->constant({2}, inits::fromValue(1.f));

  struct Case {
    std::vector<Expr> children;
    // One trainable child makes the node trainable, but memoising needs all children to be
    // memoised. A constant next to a parameter therefore gives true and false, and two fixed
    // parameters give the opposite.
    bool trainable, memoize;
  } cases[] = {
      {{p, fixed}, true, true},
      {{fixed, fixed}, false, true},
      {{fixed, c}, false, false},
      {{c, p}, true, false},
  };
  for(auto& k : cases) {
    Expr n(new SumOp(k.children));
    EXPECT_EQ(n->trainable(), k.trainable);
    EXPECT_EQ(n->memoize(), k.memoize);
  }
}

TEST(Node, CommonTypeNamesTheFirstDifferingChild) {
  auto graph = newGraph(false);
  auto i = graph->constant({2}, inits::fromValue(1.f), Type::int32);
  auto f = graph->constant({2}, inits::fromValue(1.f), Type::float32);
  try {
    Expr(new SumOp({i, f}));
    // An abort arrives in these tests as an exception. Reaching this line means none was thrown,
    // and FAIL also leaves the test.
    FAIL() << "no abort";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Child 1 has different type (first: int32 != child: float32)");
  }
  try {
    // With no children there is no first type to compare with, so an empty list aborts too.
    NaryNodeOp::commonType({});
    FAIL() << "no abort";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "NaryNodeOp has no children");
  }
}

TEST(Node, LabelAndGraphviz) {
  auto graph = newGraph(false);
  auto a = graph->constant({2}, inits::fromValue(1.f));
  auto n = graph->add(Expr(new SumOp({a})));
  EXPECT_EQ(n->label(), "<test_sum (1/0)>");
  // The label follows a name given after the node was added to the graph.
  n->setName("x");
  EXPECT_EQ(n->label(), "<test_sum<br/>\"x\" (1/0)>");

  std::string dot = n->graphviz();
  EXPECT_NE(dot.find("[shape=\"box\", label=<test_sum<br/>\"x\" (1/0)>, style=\"filled\", penwidth=1, fillcolor=\"orange\"];"),
            std::string::npos);
  EXPECT_NE(dot.find(" -> "), std::string::npos);
  // The blank line at the end separates this node's text from whatever is appended next.
  EXPECT_EQ(dot.substr(dot.size() - 2), "\n\n");
}

TEST(Node, BackwardRunsOnlyEntriesOfTrainableChildren) {
  auto graph = newGraph(false);
  auto c = graph->constant({3}, inits::fromValue(1.f));
  auto p = graph->param("p", {3}, inits::fromValue(2.f));
  // Both orders are tried so that the skipped entry comes once before and once after the one that
  // runs; pairing entries with the wrong child would show in one of them.
  for(auto order : {std::vector<Expr>{c, p}, std::vector<Expr>{p, c}}) {
    auto sum = graph->add(Expr(new SumOp(order)));
    graph->forward();
    // The parameter is used in both rounds, and setting an adjoint does not refill a gradient that
    // exists. Without this reset the second round would start from the first round's ones.
    p->grad() = nullptr;
    p->setZeroAdjoint();
    sum->setOneAdjoint();
    sum->backward();
    std::vector<float> g;
    p->grad()->get(g);
    EXPECT_EQ(g, std::vector<float>(3, 1.f));
    EXPECT_FALSE(c->grad());  // its entry never ran, so its gradient was never touched
  }
}

TEST(Node, ExistingGradientIsNotRefilled) {
  auto graph = newGraph(false);
  auto c = graph->constant({2}, inits::fromValue(1.f));
  c->setOneAdjoint();
  // A marker value: a refill by either call below would replace the 5 with 1 or 0.
  c->grad()->data<float>()[0] = 5.f;
  c->setOneAdjoint();
  c->setZeroAdjoint();
  EXPECT_EQ(c->grad()->data<float>()[0], 5.f);
  EXPECT_EQ(c->grad()->data<float>()[1], 1.f);
}

class KeepsMemoryOp : public SumOp {
public:
  // The flag set here turns free() into a call that leaves the value in place. The separate type
  // string also gives the node a different hash from a plain sum over the same child.
  KeepsMemoryOp(const std::vector<Expr>& nodes) : SumOp(nodes) { freeAllowed_ = false; }
  const std::string type() override { return "test_keep"; }
};

TEST(Node, FreeReturnsMemoryUnlessForbidden) {
  auto graph = newGraph(false);
  auto a = graph->constant({64}, inits::fromValue(1.f));
  auto ordinary = graph->add(Expr(new SumOp({a})));
  auto kept = graph->add(Expr(new KeepsMemoryOp({a})));
  graph->forward();

  auto allocator = graph->allocator();
  // Measured after the forward run, when both sums hold memory, so that later changes come from
  // the free() calls alone.
  std::size_t before = allocator->available();
  kept->free();
  EXPECT_TRUE(kept->val());
  EXPECT_EQ(allocator->available(), before);
  ordinary->free();
  EXPECT_FALSE(ordinary->val());
  // 64 floats of 4 bytes give back 256 bytes.
  EXPECT_EQ(allocator->available(), before + 256);
}

// Writes each call down as text, so that order, hash and stop flag can be compared in one go.
struct CountingRecorder : Recorder {
  std::vector<std::string> calls;
  void before(std::size_t h) override { calls.push_back("before " + std::to_string(h)); }
  void after(std::size_t h, bool stop) override { calls.push_back("after " + std::to_string(h) + (stop ? " stop" : "")); }
};

TEST(Node, RecorderSeesClosureRuns) {
  auto graph = newGraph(false);
  auto p = graph->param("p", {2}, inits::fromValue(1.f));
  auto sum = graph->add(Expr(new SumOp({p})));
  auto recorder = std::make_shared<CountingRecorder>();
  sum->setRecorder(recorder, 7, false);
  graph->forward();
  p->setZeroAdjoint();
  sum->setOneAdjoint();
  sum->backward();
  // The forward run reports a before and an after, the backward run just a before. The 7 is the
  // number handed to setRecorder, not the node's own hash.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"before 7", "after 7", "before 7"}));

  // Leaves ignore recorders.
  p->setRecorder(recorder, 9, true);
  p->forward();
  EXPECT_EQ(recorder->calls.size(), 3u);
}

// Nodes that run their work without a list of closures still tell a recorder of each run.
TEST(Node, RecorderSeesDirectRuns) {
  for(bool inference : {false, true}) {
    auto graph = newGraph(inference);
    auto x = graph->constant({1, 2}, inits::fromVector(std::vector<float>{1.f, 2.f}));
    auto w = graph->param("w", {2, 2}, inits::fromVector(std::vector<float>{1.f, 2.f, 3.f, 4.f}));
    auto b = graph->param("b", {1, 2}, inits::fromVector(std::vector<float>{0.5f, -0.5f}));
    auto y = affine(x, w, b);
    auto recorder = std::make_shared<CountingRecorder>();
    y->setRecorder(recorder, 3, false);
    graph->forward();
    // Inference and training mode must report the same single pair of calls for the affine node.
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"before 3", "after 3"}));
    // [1 2] x [[1 2] [3 4]] + [0.5 -0.5]
    EXPECT_EQ(nodetest::values(y), (std::vector<float>{7.5f, 9.5f}));
  }
}

TEST(LeafNodes, ClassTraits) {
  auto graph = newGraph(false);
  auto p = graph->param("p", {2}, inits::fromValue(1.f));
  auto c = graph->constant({2}, inits::fromValue(1.f));
  EXPECT_EQ(p->type() + " " + p->color() + " " + p->form(), "param orangered hexagon");
  EXPECT_EQ(c->type() + " " + c->color() + " " + c->form(), "const white diamond");
  EXPECT_TRUE(p->trainable());
  EXPECT_FALSE(c->trainable());
  EXPECT_FALSE(p->memoize());  // only in inference mode
  EXPECT_TRUE(p->isCheckpoint());
}

TEST(LeafNodes, ConstantsAreIdentityParametersAreNames) {
  auto graph = newGraph(false);
  auto a = graph->constant({2}, inits::fromValue(3.f));
  // The same shape and fill do not make two constants equal, since a constant is identified by its
  // own address.
  auto b = graph->constant({2}, inits::fromValue(3.f));
  EXPECT_NE(a, b);
  EXPECT_NE(a->hash(), b->hash());
  EXPECT_FALSE(a->equal(b));
  EXPECT_TRUE(a->equal(a));

  auto p = graph->param("w", {2}, inits::fromValue(1.f));
  // Built directly instead of through the graph, which gives a second object that can carry the
  // same name. Equality then follows the name alone as it changes from "w" to "v".
  Expr twin(new ParamNode(graph, {2}, inits::fromValue(1.f), Type::float32));
  twin->setName("w");
  EXPECT_TRUE(p->equal(twin));
  twin->setName("v");
  EXPECT_FALSE(p->equal(twin));
}

TEST(LeafNodes, ConstantInitialiserRunsOnce) {
  auto graph = newGraph(false);
  int runs = 0;
  // The counter is captured by reference, so a second run of the initialiser would show in the
  // test.
  auto c = graph->constant({2}, inits::fromLambda([&runs](Tensor t) {
                             ++runs;
                             t->set(4.f);
                           }));
  graph->forward();
  graph->add(c);  // listed again in the next run
  EXPECT_EQ(graph->nodesForward().size(), 1u);
  graph->forward();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(c->val()->get<float>(1), 4.f);
}

TEST(LambdaNode, RunsItsFunctionAndIsNeverMerged) {
  auto graph = newGraph(false);
  auto p = graph->param("p", {3}, inits::fromValue(2.f));
  int calls = 0;
  LambdaNodeFunctor f = [&calls](Expr self, const std::vector<Expr>& children) {
    ++calls;
    for(std::size_t i = 0; i < 3; ++i)
      self->val()->data<float>()[i] = children[0]->val()->data<float>()[i] + 1.f;
  };
  // Both nodes get the same child, shape and function. Function objects cannot be compared for
  // equality, so the nodes stay apart and the function runs once for each.
  auto l1 = graph->add(Expr(new LambdaNodeOp({p}, {3}, Type::float32, f)));
  auto l2 = graph->add(Expr(new LambdaNodeOp({p}, {3}, Type::float32, f)));
  EXPECT_NE(l1, l2);
  EXPECT_FALSE(l1->trainable());  // even over a trainable input
  EXPECT_EQ(l1->type(), "lambda");
  EXPECT_NE(l1->hash(), l2->hash());

  graph->forward();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(l1->val()->get<float>(2), 3.f);

  try {
    // These nodes were given a forward function and nothing for the way back, so the backward call
    // aborts.
    l1->backward();
    FAIL() << "no abort";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "No backward lambda given?");
  }
}

}  // namespace
}  // namespace valtren
