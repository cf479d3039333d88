/*
 * Builds small CPU graphs and checks what the operator functions put into them: the node type and
 * shape, whether the operand itself comes back, the abort text, or the computed values. Most tests
 * follow one path: make a graph, add constants or parameters, call the operators, run forward(),
 * then read results through values(). Tests that look at structure or abort texts alone can skip
 * the run. Where a fused or shortened form exists, it is compared with the longer chain of nodes
 * or with a training graph fed from the same seeds. Backend settings such as clipping and the
 * integer flags are set before the product is built, because they decide which nodes appear.
 */
#include "graph/expression_operators.h"

#include "common/logging.h"
#include "graph/expression_graph.h"
#include "graph/node_initializers.h"
#include "tensors/cpu/packed_weights.h"

#include "node_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

using nodetest::values;

// setThrowOnAbort() turns an abort into an exception, which abortText() and integerPathOf() depend
// on to read the message instead of losing the process. Graphs default to inference; tests that
// need the training form pass false.
std::shared_ptr<ExpressionGraph> newGraph(bool inference = true) {
  setThrowOnAbort();
  auto graph = std::make_shared<ExpressionGraph>(inference);
  graph->setDevice({0, DeviceType::cpu});
  return graph;
}

// The same seed and length give the same numbers within one run, so two graphs can be filled alike
// without sharing a vector. The distribution's exact output is left to the standard library, so
// expectations are computed from the returned vector and not written down as literals.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-2.f, 2.f);
  std::vector<float> v(n);
  for(auto& x : v)
    x = dist(gen);
  return v;
}

// Reads the forward list without running it, so the result shows what was built and in what order.
std::vector<std::string> forwardTypes(const std::shared_ptr<ExpressionGraph>& graph) {
  std::vector<std::string> types;
  for(const auto& node : graph->nodesForward())
    types.push_back(node->type());
  return types;
}

// A build that goes through yields a marker text that matches no expected message, so the
// comparison fails readably. Exceptions of other types are not caught here and reach the test
// framework.
std::string abortText(const std::function<void()>& build) {
  try {
    build();
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  return "<no abort>";
}

// Copies the bytes because reading a float through an integer pointer is undefined behaviour.
// Comparing bits also tells apart neighbouring floats that a printed decimal might show as equal.
std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// C = scale * op(A) * op(B) (+ bias per row), A folded into rows, row-major.
std::vector<float> referenceProduct(const std::vector<float>& A, int rowsA, int colsA, bool transA,
                                    const std::vector<float>& B, int rowsB, int colsB, bool transB, float scale,
                                    const std::vector<float>* bias = nullptr) {
  // The inner size k is taken from A alone, so the caller must pass a B that agrees with it. For A
  // stored 5x3 and B stored 7x5, both transposed, m is 3, k is 5 and n is 7.
  int m = transA ? colsA : rowsA, k = transA ? rowsA : colsA, n = transB ? rowsB : colsB;
  std::vector<float> C(static_cast<std::size_t>(m) * n);
  for(int i = 0; i < m; ++i)
    for(int j = 0; j < n; ++j) {
      // Summing in double keeps the reference's own rounding far below the tolerance the float
      // kernels are compared with.
      double acc = 0;
      for(int p = 0; p < k; ++p) {
        // Transposing changes the index and not the data: element (i, p) of a transposed A is read
        // at stored row p, column i, still stepping by the stored width.
        float a = transA ? A[p * colsA + i] : A[i * colsA + p];
        float b = transB ? B[j * colsB + p] : B[p * colsB + j];
        acc += double(a) * b;
      }
      // The scale multiplies the product and not the bias. The bias is one row of n values, reused
      // for every row i.
      C[i * n + j] = float(acc * scale) + (bias ? (*bias)[j] : 0.f);
    }
  return C;
}

// The size check is an ASSERT so that the loop cannot read past the shorter vector. It returns
// from this helper only; the calling test carries on. A NaN on either side fails the comparison.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for(std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

// The operand itself must come back, which is stronger than equal values: the handle is compared
// and the node count must not move.
TEST(ExpressionOperators, NeutralOperationsReturnTheOperandAndBuildNothing) {
  auto graph = newGraph();
  auto a = graph->constant({3, 1}, inits::fromValue(2.f));
  auto m = graph->constant({1, 6}, inits::fromValue(2.f));
  auto four = graph->constant({1, 2, 3, 4}, inits::fromValue(2.f));
  auto flat = reshape(m, {6});
  // Counted after flat exists, since that reshape is a real node and belongs to the baseline.
  std::size_t count = graph->nodeCount();

  struct Case {
    const char* what;
    std::function<Expr()> build;
    Expr expected;
  };
  // Negative axes and bounds are resolved before the neutral case is recognised. On the axis of
  // length 6, a begin of -6 becomes 0, so the slice is the full one; in rank 4, axis -3 is axis 1,
  // so that swap is of an axis with itself.
  std::vector<Case> cases = {
      {"a + 0", [&] { return a + 0.f; }, a},
      {"a - 0", [&] { return a - 0.f; }, a},
      {"1 * a", [&] { return 1.f * a; }, a},
      {"a * 1", [&] { return a * 1.f; }, a},
      {"a / 1", [&] { return a / 1.f; }, a},
      {"clip 0", [&] { return clip(a, 0.f); }, a},
      {"cast to own type", [&] { return cast(a, Type::float32); }, a},
      {"reshape to own shape", [&] { return reshape(a, {3, 1}); }, a},
      {"reshape of a view back to the viewed shape", [&] { return reshape(flat, {1, 6}); }, m},
      {"atleast_nd below rank", [&] { return atleast_nd(a, 2); }, a},
      {"sum over length 1", [&] { return sum(a, -1); }, a},
      {"max over length 1", [&] { return max(a, 1); }, a},
      {"mean over last length 1", [&] { return mean(a); }, a},
      {"full slice", [&] { return slice(m, 1, Slice(0, Slice::END, 1)); }, m},
      {"full slice, negative bounds", [&] { return slice(m, -1, Slice(-6, Slice::END, 1)); }, m},
      {"repeat once", [&] { return repeat(four, 1); }, four},
      {"swap axis with itself", [&] { return swapAxes(four, 1, -3); }, four},
      {"swap length-1 axes apart by nothing", [&] { return swapAxes(four, 0, 0); }, four},
      {"checkpoint", [&] { return checkpoint(a); }, a},
      {"plus of one", [&] { return plus({a}); }, a},
  };
  // The baseline is not taken anew between cases, so a node added by one case can also show up as
  // a count failure in the cases after it. The first label reported is the one to look at.
  for(auto& c : cases) {
    EXPECT_EQ(c.build(), c.expected) << c.what;
    EXPECT_EQ(graph->nodeCount(), count) << c.what;
  }
  // checkpoint() adds no node but marks the one it is given, so its effect is visible on a
  // afterwards.
  EXPECT_TRUE(a->isCheckpoint());
}

// A reshape of a reshape views the first one's child: no chain of views, and the values and
// memory are the child's, in an inference graph and a training one.
TEST(ExpressionOperators, ReshapeOfAViewViewsItsChild) {
  // Both graph kinds are run because they treat reshapes differently when running, while the
  // sharing of memory has to hold in each.
  for(bool inference : {true, false}) {
    auto graph = newGraph(inference);
    const std::vector<float> v = randomValues(6, 5);
    auto x = graph->constant({2, 3}, inits::fromVector(v));
    auto view = reshape(x, {3, 2});
    auto again = reshape(view, {1, 6});
    ASSERT_EQ(again->type(), "reshape");
    EXPECT_EQ(again->child(0), x);
    EXPECT_EQ(again->shape(), Shape({1, 6}));
    graph->forward();
    EXPECT_EQ(values(again), v);
    // Equal data pointers prove that no elements were copied, which equal values alone would not.
    // They are compared after the run, when the values exist.
    EXPECT_EQ(again->val()->data(), x->val()->data());
    EXPECT_EQ(view->val()->data(), x->val()->data());
  }
}

// An inference graph's run skips reshapes, whose own run does nothing; a value seen only through
// one stays while the view is held.
TEST(ExpressionOperators, InferenceRunLeavesReshapesOffAndKeepsWhatTheyShow) {
  auto graph = newGraph(true);
  const std::vector<float> v = randomValues(6, 6);
  // Declared outside the block so that the handles to the sum and its constants are gone at the
  // closing brace, leaving the reshape as the test's one remaining hold on the sum's value.
  Expr shown;
  {
    auto sum = graph->constant({2, 3}, inits::fromVector(v)) + graph->constant({2, 3}, inits::fromValue(1.f));
    shown = reshape(sum, {3, 2});
  }
  // The list is taken before the run, so it shows what forward() is about to visit. The view
  // itself still has to give values and its own shape afterwards.
  auto types = forwardTypes(graph);
  EXPECT_EQ(std::count(types.begin(), types.end(), "reshape"), 0);
  graph->forward();
  std::vector<float> expected(v);
  for(float& x : expected)
    x += 1.f;
  EXPECT_EQ(values(shown), expected);
  EXPECT_EQ(shown->shape(), Shape({3, 2}));
}

// The table covers plain construction; the checks after it open up single nodes for factors, child
// order and element types that a type name and shape do not reveal.
TEST(ExpressionOperators, OperatorsBuildTheirNodeTypesAndShapes) {
  auto graph = newGraph();
  auto a = graph->constant({2, 3}, inits::fromValue(1.f));
  auto b = graph->constant({1, 3}, inits::fromValue(2.f));
  // Together with b of 1x3 this column makes both operands broadcast: tanh(col, b) has to come out
  // as 2x3 although neither input has that shape.
  auto col = graph->constant({2, 1}, inits::fromValue(1.f));

  struct Case {
    const char* what;
    // Building is deferred into the loop so that a failure can be reported with the label of its
    // case.
    std::function<Expr()> build;
    std::string type;
    Shape shape;
  };
  // Reductions keep the reduced axis with length 1, so the mean of a 2x3 operand is 2x1. Joining
  // 2x3 and 1x3 on axis 0 gives 3x3, and a 2x3 times a transposed 1x3 gives 2x1. A NaN factor
  // equals no neutral value, so it must still build its multiplication.
  std::vector<Case> cases = {
      {"a + b", [&] { return a + b; }, "+", {2, 3}},
      {"a - b", [&] { return a - b; }, "-", {2, 3}},
      {"a * b", [&] { return a * b; }, "*", {2, 3}},
      {"a / b", [&] { return a / b; }, "/", {2, 3}},
      {"-a", [&] { return -a; }, "negate", {2, 3}},
      {"a + 2", [&] { return a + 2.f; }, "scalar_add", {2, 3}},
      {"a * NaN", [&] { return a * std::numeric_limits<float>::quiet_NaN(); }, "scalar_mult", {2, 3}},
      {"maximum", [&] { return maximum(0.5f, a); }, "max", {2, 3}},
      {"eq", [&] { return eq(a, b); }, "eq", {2, 3}},
      {"eq float", [&] { return eq(a, 1.f); }, "eq", {2, 3}},
      {"log", [&] { return log(a); }, "log", {2, 3}},
      {"exp", [&] { return exp(a); }, "exp", {2, 3}},
      {"sqrt", [&] { return sqrt(a, 1e-6f); }, "sqrt", {2, 3}},
      {"square", [&] { return square(a); }, "square", {2, 3}},
      {"sigmoid", [&] { return sigmoid(a); }, "sigmoid", {2, 3}},
      {"relu", [&] { return relu(a); }, "ReLU", {2, 3}},
      {"relu list", [&] { return relu(std::vector<Expr>{a}); }, "ReLU", {2, 3}},
      {"swish list", [&] { return swish(std::vector<Expr>{a}); }, "swish", {2, 3}},
      {"clip", [&] { return clip(a, 3.f); }, "clip", {2, 3}},
      {"cast", [&] { return cast(a, Type::float16); }, "cast", {2, 3}},
      {"highway", [&] { return highway(a, a, a); }, "highway", {2, 3}},
      {"tanh of three", [&] { return tanh({col, b, a}); }, "tanh", {2, 3}},
      {"tanh of two", [&] { return tanh(col, b); }, "tanh", {2, 3}},
      {"softmax", [&] { return softmax(a); }, "softmax", {2, 3}},
      {"logsoftmax", [&] { return logsoftmax(a); }, "logsoftmax", {2, 3}},
      {"sum axis 0", [&] { return sum(col, 0); }, "sum", {1, 1}},
      {"mean", [&] { return mean(a); }, "mean", {2, 1}},
      {"max axis 1", [&] { return max(a, 1); }, "max", {2, 1}},
      {"scalar product", [&] { return scalar_product(a, b, -1); }, "scalar-product", {2, 1}},
      {"layerNorm", [&] { return layerNorm(a, b); }, "layer_normalization", {2, 3}},
      {"flatten", [&] { return flatten(a); }, "reshape", {6}},
      {"transpose", [&] { return transpose(a); }, "transpose", {3, 2}},
      {"concatenate", [&] { return concatenate({a, b}, 0); }, "concat", {3, 3}},
      {"shift", [&] { return shift(a, {1, 0}, 0.f); }, "shift", {2, 3}},
      {"bdot", [&] { return bdot(a, b, false, true); }, "bdot", {2, 1}},
  };
  for(auto& c : cases) {
    Expr e = c.build();
    EXPECT_EQ(e->type(), c.type) << c.what;
    EXPECT_EQ(e->shape(), c.shape) << c.what;
  }

  // A float minus an expression keeps its negation even for 0.
  EXPECT_EQ((0.f - a)->type(), "negate");
  // Subtraction from a float is built in two steps, the negation first and the addition of 2 on
  // top, so the outer node is the addition.
  auto rsub = 2.f - a;
  EXPECT_EQ(rsub->type(), "scalar_add");
  EXPECT_EQ(rsub->child(0)->type(), "negate");

  // Division by a float is built as multiplication by its reciprocal. For 0 that is an infinity,
  // which the node has to keep; the type is asserted first because the cast to the concrete node
  // relies on it.
  auto byZero = a / 0.f;
  ASSERT_EQ(byZero->type(), "scalar_mult");
  EXPECT_TRUE(std::isinf(nodeAs<ScalarMultNodeOp>(byZero)->factor()));

  // gelu() is a swish node with its own factor. The factor is pinned by its bits, so even a change
  // in the last place is noticed, while plain swish() has factor 1.
  EXPECT_EQ(bitsOf(nodeAs<SwishNodeOp>(gelu(a))->factor()), 0x3fd9db23u);
  EXPECT_EQ(nodeAs<SwishNodeOp>(swish(a))->factor(), 1.f);
  // The node type is a string and the kernel is chosen by an op code, so the code is checked as
  // well as the name.
  EXPECT_EQ(nodeAs<ReduceNodeOp>(max(a, 1))->opCode(), ReductionOpCode::max);
  // Subtracting a float has no node of its own: a - 2 is an addition of -2.
  EXPECT_EQ(nodeAs<ScalarAddNodeOp>(a - 2.f)->addend(), -2.f);

  // Optional inputs show in the number of children: layerNorm() has two without the last input and
  // three with it. Passing nullptr leaves the input out while still letting the caller set
  // epsilon.
  EXPECT_EQ(tanh({a})->children().size(), 1u);
  EXPECT_EQ(layerNorm(a, b)->children().size(), 2u);
  EXPECT_EQ(layerNorm(a, b, b, 1e-5f)->children().size(), 3u);
  EXPECT_EQ(nodeAs<LayerNormalizationOp>(layerNorm(a, b, nullptr, 1e-5f))->epsilon(), 1e-5f);

  // One label per row of a, within its three columns. The loss comes out as float32 even when the
  // scores are float16.
  auto labels = graph->indices({0, 2});
  auto xent = cross_entropy(cast(a, Type::float16), labels, 0.1f);
  EXPECT_EQ(xent->type(), "x-ent");
  EXPECT_EQ(xent->valueType(), Type::float32);

  // Constants of the composite operators come first and carry the right element type.
  auto k = maximum(0.5f, a)->child(0);
  EXPECT_EQ(k->type(), "const");
  EXPECT_EQ(k->shape(), Shape({1}));
  // The float argument of eq() becomes a constant of the other operand's type, here float16, so
  // that the two sides can be compared. It is the second child because it was the second argument.
  auto half = cast(a, Type::float16);
  EXPECT_EQ(eq(half, 1.f)->child(1)->valueType(), Type::float16);

  // Equal expressions built twice are equal nodes; an inference graph keeps them apart unless they
  // outlive the run (see ExpressionGraph.InferenceMergesOnlyNodesThatOutliveTheRun).
  auto sum = a + b, again = a + b;
  // equal() compares what the nodes are, not which objects they are. Nodes that compare equal also
  // need equal hashes, or a hash lookup would not find the match.
  EXPECT_TRUE(sum->equal(again));
  EXPECT_EQ(sum->hash(), again->hash());

  // Averaging takes place over the first axis by default, so 3x4x1 becomes 1x4x1, and the division
  // is the last node built.
  auto x = graph->constant({3, 4, 1}, inits::fromValue(1.f));
  auto avg = weighted_average(x, x);
  EXPECT_EQ(avg->type(), "/");
  EXPECT_EQ(avg->shape(), Shape({1, 4, 1}));
}

// Messages are compared whole, so a change in wording, in the printed shapes or in the order of
// the checks shows up here.
TEST(ExpressionOperators, AbortTexts) {
  auto graph = newGraph();
  // a is 4x6 and b is 6x8, so their product would be valid. The cases below differ from a valid
  // call in the point they test, and the message can be tied to that point.
  auto a = graph->constant({4, 6}, inits::fromValue(1.f));
  auto b = graph->constant({6, 8}, inits::fromValue(1.f));
  // Same shape as a, so the element type is the one thing left for the product to refuse.
  auto i8 = graph->constant({4, 6}, inits::fromValue(1.f), Type::int8);
  auto packed = graph->constant({6, 8}, inits::fromValue(1.f), Type::packed16);
  auto matrixIndices = graph->constant({2, 3}, inits::fromValue(0.f), Type::uint32);

  struct Case {
    const char* what;
    std::function<void()> build;
    std::string message;
  };
  // Slice bounds are reported as given, next to the shape: 4 to 2 is refused for running
  // backwards, and 2 to 9 for passing the end of an axis of length 6. An empty slice and a zero
  // stride have texts of their own.
  std::vector<Case> cases = {
      {"plus of two", [&] { plus({a, a}); }, "Not implemented"},
      {"relu of two", [&] { relu({a, a}); }, "Not implemented"},
      {"swish of two", [&] { swish({a, a}); }, "Not implemented"},
      {"sigmoid of one", [&] { sigmoid(std::vector<Expr>{a}); }, "Not implemented"},
      {"leakyrelu", [&] { leakyrelu({a}); }, "Not implemented"},
      {"prelu", [&] { prelu({a}); }, "Not implemented"},
      {"index_select matrix", [&] { index_select(a, 0, matrixIndices); }, "Indices must be a 1D tensor"},
      {"negative stride", [&] { slice(a, 1, Slice(0, 4, -1)); }, "Negative strides are not supported yet"},
      {"empty copy slice", [&] { slice(a, 1, Slice(2, 2, 1)); }, "Empty slices are not allowed"},
      {"zero stride", [&] { slice(a, 1, Slice(0, 4, 0)); }, "Slices with stride 0 are not allowed"},
      {"end before begin", [&] { slice(a, 1, Slice(4, 2, 2)); },
       "Slice from 4 to 2 does not lie within axis 1 of shape=4x6 size=24"},
      {"copy slice past the end", [&] { sliceCopy(a, 1, Slice(2, 9, 2)); },
       "Slice from 2 to 9 does not lie within axis 1 of shape=4x6 size=24"},
      {"int8 A", [&] { dot(i8, b); }, "Combination of types A: int8 B: float32 not supported"},
      {"int8 A affine", [&] { affine(i8, b, b); }, "Combination of types A: int8 B: float32 not supported"},
      {"packed B", [&] { dot(a, packed); }, "Packed GEMM is not available in this build"},
      {"packed B affine", [&] { affine(a, packed, b); }, "Packed GEMM is not available in this build"},
      {"float inner mismatch", [&] { dot(a, a); },
       "Matrix product requires inner dimensions to match in shape=4x6 size=24false * shape=4x6 size=24false"},
      {"affine without bias", [&] { affine(a, b, nullptr); },
       "affine() needs a bias; a product without one is built by dot()"},
      // Added row by row, a bias of another width would be read past its end or only in part.
      {"affine with a bias of another width", [&] { affine(a, b, graph->constant({1, 7}, inits::fromValue(1.f))); },
       "Bias of shape shape=1x7 size=7 does not fit a product with 8 columns"},
      {"affine with empty A rows", [&] { affine(graph->constant({3, 0}, inits::fromValue(0.f)), b, b); },
       "affine() needs A with a non-empty last axis (shape=3x0 size=0)"},
      {"softmax mask over float16", [&] { softmax(cast(a, Type::float16), cast(a, Type::float16)); },
       "Broken type float16"},
  };
  for(auto& c : cases)
    EXPECT_EQ(abortText(c.build), c.message) << c.what;
}

// Which integer chain a product went to: from the abort while that chain is not built, else from
// the quantised A feeding the chain's last node.
std::string integerPathOf(const std::function<Expr()>& build) {
  try {
    Expr e = build();
    // rfind with position 0 is a prefix test: a type not starting with this text took a float
    // path, and its name is returned so that dot and affine can be told apart.
    if(e->type().rfind("kwantmul", 0) != 0)
      return "float:" + e->type();
    // The chain's last node does not need to be known by name: its first child is the quantised A,
    // whose element width gives the chain away.
    return e->child(0)->valueType() == Type::int8 ? "8-bit" : "16-bit";
  } catch(const ValtrenRuntimeException& e) {
    std::string text = e.what();
    if(text.find("(8-bit)") != std::string::npos)
      return "8-bit";
    if(text.find("(16-bit)") != std::string::npos)
      return "16-bit";
    // An abort that names neither width is passed on with its text, so it fails the comparison and
    // shows the reason.
    return "abort: " + text;
  }
}

// The type of B comes before the flags: a kwantmul16 B goes to the 16-bit chain even with the
// 8-bit flag set. For a float B the flags decide, and with both set the 8-bit chain wins.
TEST(ExpressionOperators, ProductsChooseTheIntegerChainByTypesAndFlags) {
  struct Case {
    const char* what;
    bool int8, int16;
    Type typeB;
    std::string path;
  };
  std::vector<Case> cases = {
      {"kwantmul8 B, no flags", false, false, Type::kwantmul8, "8-bit"},
      {"kwantmul16 B, int8 flag", true, false, Type::kwantmul16, "16-bit"},
      {"kwantmul16 B, no flags", false, false, Type::kwantmul16, "16-bit"},
      {"float B, int8 and int16 flags", true, true, Type::float32, "8-bit"},
      {"float B, int16 flag", false, true, Type::float32, "16-bit"},
      {"float B, no flags", false, false, Type::float32, "float:dot"},
  };
  for(auto& c : cases) {
    // A new graph for each case keeps the flags of one case out of the next and lets the parameter
    // names be used again with another type.
    auto graph = newGraph();
    graph->getBackend()->setGemmInt8(c.int8);
    graph->getBackend()->setGemmInt16(c.int16);
    auto a = graph->constant({2, 16}, inits::fromValue(1.f));
    auto b = graph->param("W", {16, 8}, inits::fromValue(1.f), c.typeB);
    auto bias = graph->param("b", {1, 8}, inits::fromValue(0.f));
    EXPECT_EQ(integerPathOf([&] { return dot(a, b); }), c.path) << c.what;
    // dot and affine have different float node types, so the expected text is adapted for that
    // path; on the integer paths both give the same answer.
    std::string affinePath = c.path == "float:dot" ? "float:affine" : c.path;
    EXPECT_EQ(integerPathOf([&] { return affine(a, b, bias); }), affinePath) << c.what;
  }

  // Both integer entries without a bias go their own way whatever the flags.
  auto graph = newGraph();
  // No flag is set on this graph, so the path can come only from the function called.
  auto a = graph->constant({2, 16}, inits::fromValue(1.f));
  auto b = graph->param("W", {16, 8}, inits::fromValue(1.f));
  EXPECT_EQ(integerPathOf([&] { return dotInt8(a, b, false, false, 1.f, true); }), "8-bit");
  EXPECT_EQ(integerPathOf([&] { return dotInt16(a, b, false, false, 1.f); }), "16-bit");
}

// Rows are computed apart where the kernels sum each row on its own: float products up to the
// packed kernel's rows, or at any number of rows by the small weights it always takes (named in
// the graph's namespace); integer products with stored multipliers only, at any number of rows.
TEST(ExpressionOperators, ProductRowsApartFollowTheKernelsThatSumRowsApart) {
  const std::int64_t many = 100000;
  auto graph = newGraph();
  // Set before the parameters are created, so that their names carry it. The prefixes passed
  // later, such as enc_l, are written without it.
  graph->setNamespace("F0");
  graph->param("enc_l1_W", {128, 128}, inits::fromValue(1.f));
  graph->param("enc_l1_b", {1, 128}, inits::fromValue(0.f));
  graph->param("out_W", {1024, 1024}, inits::fromValue(1.f));
  EXPECT_TRUE(productRowsApart(*graph, 1));
  EXPECT_FALSE(productRowsApart(*graph, many));
  // The expected answer is asked of the kernel itself for a 128x128 weight, because whether it
  // serves this many rows is its own decision and no fixed value is assumed here.
  EXPECT_EQ(productRowsApart(*graph, many, "enc_l"), cpu::packedProdServes(many, 128, 128));
  EXPECT_FALSE(productRowsApart(*graph, many, "out_"));
  // No parameter starts with this prefix, so there are no small weights to rely on and the answer
  // is false.
  EXPECT_FALSE(productRowsApart(*graph, many, "dec_"));

  // The flags change this graph for good, so the float checks above have to come first. With the
  // 8-bit flag alone even one row is refused; the stored multipliers then allow the large count
  // too.
  graph->getBackend()->setGemmInt8(true);
  EXPECT_FALSE(productRowsApart(*graph, 1));
  graph->getBackend()->setPrecomputedAlpha(true);
  EXPECT_TRUE(productRowsApart(*graph, many));

  // No flag is set here: a parameter already prepared for the 8-bit chain is enough to bring in
  // the integer rule.
  auto prepared = newGraph();
  prepared->param("W", {16, 8}, inits::fromValue(1.f), Type::kwantmul8);
  EXPECT_FALSE(productRowsApart(*prepared, 1));
  prepared->getBackend()->setPrecomputedAlpha(true);
  EXPECT_TRUE(productRowsApart(*prepared, 1));
}

// Integer products must refuse mismatched widths with the same text as the float product, before
// any conversion of the operands hides the mismatch.
TEST(ExpressionOperators, IntegerProductsCheckTheInnerWidth) {
  auto graph = newGraph();
  graph->getBackend()->setGemmInt8(true);
  auto a = graph->constant({2, 16}, inits::fromValue(1.f));
  auto narrow = graph->param("W", {15, 8}, inits::fromValue(1.f));
  // Stored 8x15 so that its transpose is 15x8, which has the wrong inner size for the 16 columns
  // of a.
  auto wideT = graph->param("Wt", {8, 15}, inits::fromValue(1.f));
  auto prepared = graph->param("Wq", {24, 8}, inits::fromValue(0.f), Type::kwantmul8);
  auto bias = graph->param("b", {1, 8}, inits::fromValue(0.f));
  // Shapes are printed as they enter the product, after transposition, and the transpose flag
  // follows the size directly: size=32false is 2 * 16 elements, not transposed. The 8x15 weight
  // therefore appears as 15x8 with true.
  const std::string prefix = "Matrix product requires inner dimensions to match in shape=2x16 size=32false * ";
  EXPECT_EQ(abortText([&] { dot(a, narrow); }), prefix + "shape=15x8 size=120false");
  EXPECT_EQ(abortText([&] { affine(a, narrow, bias); }), prefix + "shape=15x8 size=120false");
  EXPECT_EQ(abortText([&] { dot(a, wideT, false, true); }), prefix + "shape=15x8 size=120true");
  EXPECT_EQ(abortText([&] { dotInt16(a, narrow, false, false, 1.f); }), prefix + "shape=15x8 size=120false");
  // A prepared B is K x N as stored, whatever transB says.
  EXPECT_EQ(abortText([&] { dot(a, prepared, false, true); }), prefix + "shape=24x8 size=192true");
  // A transposed A contracts over its rows.
  auto aT = graph->constant({16, 2}, inits::fromValue(1.f));
  EXPECT_EQ(abortText([&] { dot(aT, narrow, true, false); }),
            "Matrix product requires inner dimensions to match in shape=2x16 size=32true * shape=15x8 size=120false");
}

// Products with and without a bias share one graph and one run, and both are compared with the
// plain loop above.
TEST(ExpressionOperators, FloatProductsMatchAPlainLoop) {
  struct Case {
    int rowsA, colsA;
    bool transA;
    int rowsB, colsB;
    bool transB;
    float scale;
  };
  // op(A) is m x k, op(B) k x n; sizes of 1 and odd sizes included.
  std::vector<Case> cases = {
      {1, 1, false, 1, 1, false, 1.f},  {3, 5, false, 5, 7, false, 1.f}, {3, 5, false, 7, 5, true, 0.5f},
      {5, 3, true, 5, 7, false, 2.f},   {5, 3, true, 7, 5, true, -1.f},  {1, 9, false, 9, 1, false, 1.f},
      {17, 33, false, 33, 13, false, 0.25f},
  };
  // The seed moves on with each vector, so A, B and the bias are unrelated and a mix-up of
  // operands cannot cancel out.
  unsigned seed = 1;
  for(auto& c : cases) {
    auto graph = newGraph();
    auto hA = randomValues(std::size_t(c.rowsA) * c.colsA, seed++);
    auto hB = randomValues(std::size_t(c.rowsB) * c.colsB, seed++);
    // The bias needs one value per output column, and that count is a row count of the stored B
    // when B is transposed.
    int n = c.transB ? c.rowsB : c.colsB;
    auto hBias = randomValues(n, seed++);
    auto a = graph->constant({c.rowsA, c.colsA}, inits::fromVector(hA));
    auto b = graph->param("W", {c.rowsB, c.colsB}, inits::fromVector(hB));
    auto bias = graph->param("b", {1, n}, inits::fromVector(hBias));
    auto d = dot(a, b, c.transA, c.transB, c.scale);
    auto f = affine(a, b, bias, c.transA, c.transB, c.scale);
    graph->forward();
    std::string what = std::to_string(c.rowsA) + "x" + std::to_string(c.colsA) + (c.transA ? "T" : "") + " * " +
                       std::to_string(c.rowsB) + "x" + std::to_string(c.colsB) + (c.transB ? "T" : "");
    // Adds the sizes and transpose marks to failures reported inside expectNear(), which knows
    // nothing of the case.
    SCOPED_TRACE(what);
    auto expected = referenceProduct(hA, c.rowsA, c.colsA, c.transA, hB, c.rowsB, c.colsB, c.transB, c.scale);
    // The kernels sum in float and may do so in another order than the loop, so the results are
    // compared within a tolerance and not exactly.
    expectNear(values(d), expected, 1e-4f);
    auto expectedAffine =
        referenceProduct(hA, c.rowsA, c.colsA, c.transA, hB, c.rowsB, c.colsB, c.transB, c.scale, &hBias);
    expectNear(values(f), expectedAffine, 1e-4f);
  }
}

TEST(ExpressionOperators, FloatProductsBuildClipsAndOnesInOrder) {
  struct Case {
    const char* what;
    bool inference;
    float clipValue;
    bool withBias;
    std::vector<std::string> types;
  };
  // Only training needs the ones column: inference adds the bias row by row.
  std::vector<Case> cases = {
      {"dot, no clip", true, 0.f, false, {"dot"}},
      {"dot, clip 5", true, 5.f, false, {"clip", "clip", "dot"}},
      {"affine, no clip", false, 0.f, true, {"const", "affine"}},
      {"affine, clip 5", false, 5.f, true, {"const", "clip", "clip", "affine"}},
      {"inference affine, no clip", true, 0.f, true, {"affine"}},
      {"inference affine, clip 5", true, 5.f, true, {"clip", "clip", "affine"}},
  };
  for(auto& c : cases) {
    auto graph = newGraph(c.inference);
    graph->getBackend()->setClip(c.clipValue);
    // The leading axes 2 and 3 fold into 6 rows for the product, which is why the ones column
    // checked below is 6x1 while the result keeps the shape 2x3x5.
    auto a = graph->constant({2, 3, 4}, inits::fromVector(randomValues(24, 7)));
    auto b = graph->param("W", {4, 5}, inits::fromVector(randomValues(20, 8)));
    auto bias = graph->param("b", {1, 5}, inits::fromValue(0.f));
    // The operands are already on the forward list, so their number is the offset at which the
    // product's own nodes start.
    std::size_t before = graph->nodesForward().size();
    auto product = c.withBias ? affine(a, b, bias) : dot(a, b);
    auto types = forwardTypes(graph);
    EXPECT_EQ(std::vector<std::string>(types.begin() + before, types.end()), c.types) << c.what;
    EXPECT_EQ(product->shape(), Shape({2, 3, 5})) << c.what;
    if(c.withBias) {
      // Asserted because child(3) is read next; the ones column is that fourth child and exists in
      // training graphs alone.
      ASSERT_EQ(product->children().size(), c.inference ? 3u : 4u) << c.what;
      if(!c.inference) {
        EXPECT_EQ(product->child(3)->shape(), Shape({6, 1})) << c.what;
      }
    }
    if(c.clipValue != 0.f) {
      // Child order stays A then B whichever was clipped first. The order of building differs from
      // the order of the children, so the two are checked separately.
      EXPECT_EQ(product->child(0)->child(0), a) << c.what;
      EXPECT_EQ(product->child(1)->child(0), b) << c.what;
      // dot clips B first, affine A (after its ones column).
      auto firstClip = std::next(graph->nodesForward().begin(), before + (c.withBias && !c.inference ? 1 : 0));
      EXPECT_EQ((*firstClip)->child(0), c.withBias ? a : b) << c.what;
    }
  }

  // Clipping reaches the values: with clip 0.5 every operand lies in [-0.5, 0.5].
  auto graph = newGraph();
  // Set before dot() because clip nodes are added while the product is built. The limit turns 3
  // and -4 into 0.5 and -0.5, and 10 into 0.5, while 0.25 passes unchanged: 0.25 - 0.125 = 0.125.
  graph->getBackend()->setClip(0.5f);
  auto big = graph->constant({1, 2}, inits::fromVector(std::vector<float>{3.f, -4.f}));
  auto w = graph->constant({2, 1}, inits::fromVector(std::vector<float>{10.f, 0.25f}));
  auto product = dot(big, w);
  graph->forward();
  EXPECT_FLOAT_EQ(values(product)[0], 0.5f * 0.5f + (-0.5f) * 0.25f);
}

// Without its ones column an inference product adds the bias row by row: the same sums, to the
// bit, as the rank-one product training adds it through.
TEST(ExpressionOperators, InferenceAffineAddsTheBiasAsTrainingDoes) {
  std::vector<std::vector<float>> results;
  // Both rounds use the same seeds, so the two result vectors can differ only through the way the
  // graph adds the bias.
  for(bool inference : {false, true}) {
    auto graph = newGraph(inference);
    auto a = graph->constant({2, 3, 7}, inits::fromVector(randomValues(42, 21)));
    auto b = graph->constant({7, 9}, inits::fromVector(randomValues(63, 22)));
    auto bias = graph->constant({1, 9}, inits::fromVector(randomValues(9, 23)));
    auto product = affine(a, b, bias, false, false, 0.75f);
    // Stored 7x6 and transposed, this A also gives 6 rows of 7, so the transposed path is covered
    // with the same B and bias.
    auto transposedA = affine(graph->constant({7, 6}, inits::fromVector(randomValues(42, 24))), b, bias, true);
    graph->forward();
    results.push_back(values(product));
    // Appended to the first product's values so that a single comparison at the end covers both.
    auto more = values(transposedA);
    results.back().insert(results.back().end(), more.begin(), more.end());
  }
  EXPECT_EQ(results[0], results[1]);
}

// A residual and the normalisation after it are one node in an inference graph, with the values of
// the plus and the normalisation a training graph builds; a residual that broadcasts keeps the plus.
TEST(ExpressionOperators, InferenceNormalisesASumInOneNodeAsTrainingDoes) {
  std::vector<std::vector<float>> results;
  for(bool inference : {false, true}) {
    auto graph = newGraph(inference);
    // x and r have equal shapes, which the single node requires; the second call below uses a
    // residual of 1x1x9 that has to be stretched and so goes through a separate plus.
    auto x = graph->constant({2, 3, 9}, inits::fromVector(randomValues(54, 31)));
    auto r = graph->constant({2, 3, 9}, inits::fromVector(randomValues(54, 32)));
    auto gamma = graph->constant({1, 9}, inits::fromVector(randomValues(9, 33)));
    auto beta = graph->constant({1, 9}, inits::fromVector(randomValues(9, 34)));
    auto y = layerNormOfSum(x, r, gamma, beta, 1e-6f);
    EXPECT_EQ(y->type(), inference ? "layer_normalization_of_sum" : "layer_normalization");
    auto broadcast = layerNormOfSum(x, graph->constant({1, 1, 9}, inits::fromValue(0.5f)), gamma, beta, 1e-6f);
    // Holds for both graph kinds, because a broadcasting residual is not fused even for inference.
    EXPECT_EQ(broadcast->type(), "layer_normalization");
    graph->forward();
    results.push_back(values(y));
    auto more = values(broadcast);
    results.back().insert(results.back().end(), more.begin(), more.end());
  }
  EXPECT_EQ(results[0], results[1]);
}

// An inference graph's float product takes its ReLU in its own node, with the bits of a ReLU node
// after the plain product (NaN and signed zeros included): on packed weights with few rows and with many, through the
// library's product, and on a B that is not a weight. Columns not in fours and training graphs
// keep the ReLU node.
TEST(ExpressionOperators, InferenceProductTakesItsReluAsAReluNodeAfterIt) {
  // weights chooses between a parameter and a constant for B, and type is the node type expected
  // from the fused call: affine when the ReLU was taken in, ReLU when it stayed a node of its own.
  struct Case {
    const char* what;
    int rows, k, n;
    bool weights, inference;
    const char* type;
  };
  const Case cases[] = {{"packed, few rows", 3, 24, 40, true, true, "affine"},
                        {"packed, many rows", 70, 24, 40, true, true, "affine"},
                        {"the library's product", 1100, 520, 512, true, true, "affine"},
                        {"not a weight", 5, 24, 40, false, true, "affine"},
                        {"columns not in fours", 5, 24, 6, true, true, "ReLU"},
                        {"training", 5, 24, 40, true, false, "ReLU"}};
  for(const Case& c : cases) {
    auto graph = newGraph(c.inference);
    std::vector<float> valuesA = randomValues(std::size_t(c.rows) * c.k, 41);
    // One NaN in the first row of A reaches every column sum of that row, so the whole first
    // output row tests how the ReLU treats NaN.
    valuesA[1] = std::numeric_limits<float>::quiet_NaN();
    auto a = graph->constant({c.rows, c.k}, inits::fromVector(valuesA));
    auto valuesB = inits::fromVector(randomValues(std::size_t(c.k) * c.n, 42));
    // The values are the same either way; what changes is whether the product sees a weight or an
    // ordinary constant, and with it the path it takes.
    auto b = c.weights ? graph->param("W", {c.k, c.n}, valuesB) : graph->constant({c.k, c.n}, valuesB);
    auto bias = graph->param("b", {1, c.n}, inits::fromVector(randomValues(std::size_t(c.n), 43)));
    auto fused = affineRelu(a, b, bias);
    // The reference is built in the same graph from the same operands, with the ReLU applied from
    // outside.
    auto apart = relu(affine(a, b, bias));
    EXPECT_EQ(fused->type(), c.type) << c.what;
    graph->forward();
    const std::vector<float> x = values(fused), y = values(apart);
    ASSERT_EQ(x.size(), y.size()) << c.what;
    // Bytes are compared because == would call two NaNs different and would accept a zero of the
    // wrong sign. The size assertion before it keeps the read within both vectors.
    EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float))) << c.what;
    // The NaN of A's first row went through where the ReLU is the four-lane one.
    EXPECT_EQ(std::isnan(x[0]), c.n % 4 == 0) << c.what;
  }
}

// Queries of some sentences against keys of the batch they were taken from, read in place: the
// values of the same products over those keys copied out, for the beam's queries and their
// weighted sums. Only inference graphs build it, and only over four axes.
TEST(ExpressionOperators, BatchedProductOverRowsOfBIsTheProductOverThoseRowsCopied) {
  auto graph = newGraph(true);
  // Not in ascending order and not the full batch of 5, so reading the keys in storage order would
  // give other values.
  const std::vector<IndexType> rows = {4, 0, 2};
  // Six leading entries meet three chosen rows, so the rows are used again for the second beam
  // entry; the reference with copied keys follows the same pattern.
  auto q = graph->constant({2 * 3, 2, 1, 4}, inits::fromVector(randomValues(48, 51)));
  auto keys = graph->constant({5, 2, 6, 4}, inits::fromVector(randomValues(240, 52)));
  auto picked = bdot(q, keys, rows, false, true, 0.5f);
  auto copied = bdot(q, index_select(keys, -4, rows), false, true, 0.5f);
  // Weights of 1x6 times keys of 6x4, not transposed, give one weighted sum of 4 values per head,
  // hence the shape 6x2x1x4 checked below.
  auto weights = graph->constant({2 * 3, 2, 1, 6}, inits::fromVector(randomValues(72, 53)));
  auto sums = bdot(weights, keys, rows);
  auto copiedSums = bdot(weights, index_select(keys, -4, rows));
  graph->forward();
  EXPECT_EQ(picked->shape(), copied->shape());
  EXPECT_EQ(values(picked), values(copied));
  EXPECT_EQ(sums->shape(), Shape({6, 2, 1, 4}));
  EXPECT_EQ(values(sums), values(copiedSums));

  auto training = newGraph(false);
  // Three leading entries match the three rows, and the row numbers fit the batch of 5, so the
  // training graph is what causes the refusal.
  auto a = training->constant({3, 2, 1, 4}, inits::fromValue(1.f));
  auto b = training->constant({5, 2, 6, 4}, inits::fromValue(1.f));
  EXPECT_THROW(bdot(a, b, rows, false, true), std::exception);
  EXPECT_THROW(bdot(q, graph->constant({5, 6, 4}, inits::fromValue(1.f)), rows, false, true), std::exception);
}

// Attention weights in one node have the values of the product, the plus of the mask and the
// softmax as nodes of their own: with a mask broadcast over heads and queries, without one, and
// over rows of the keys. Training graphs and a mask that would widen the scores are refused.
TEST(ExpressionOperators, AttentionWeightsInOneNodeAreTheProductPlusMaskThenSoftmax) {
  auto graph = newGraph(true);
  const std::vector<IndexType> rows = {2, 0};
  auto q = graph->constant({2, 3, 5, 4}, inits::fromVector(randomValues(120, 61)));
  auto keys = graph->constant({3, 3, 7, 4}, inits::fromVector(randomValues(252, 62)));
  // The mask is added to the scores before the softmax. A value of -1e9 pushes its position so far
  // down that the exponential underflows to zero; the other entries are ordinary offsets, which
  // shows that the mask is added and not just tested.
  std::vector<float> maskValues = randomValues(14, 63);
  maskValues[3] = -1e9f;  // a hidden position
  // One row of 7 key positions per sentence, stretched over 3 heads and 5 queries.
  auto mask = graph->constant({2, 1, 1, 7}, inits::fromVector(maskValues));
  auto keysOfRows = index_select(keys, -4, rows);
  auto fused = attentionWeights(q, keysOfRows, mask, 0.5f);
  auto apart = softmax(bdot(q, keysOfRows, false, true, 0.5f) + mask);
  auto unmasked = attentionWeights(q, keysOfRows, nullptr, 0.5f);
  auto unmaskedApart = softmax(bdot(q, keysOfRows, false, true, 0.5f));
  // Takes the full keys and the row list in place of the copied keys, so it must give the values
  // of the form built from index_select().
  auto picked = attentionWeights(q, keys, mask, 0.5f, &rows);
  graph->forward();
  EXPECT_EQ(fused->shape(), Shape({2, 3, 5, 7}));
  EXPECT_EQ(values(fused), values(apart));
  EXPECT_EQ(values(unmasked), values(unmaskedApart));
  EXPECT_EQ(values(picked), values(apart));

  auto training = newGraph(false);
  auto a = training->constant({2, 3, 5, 4}, inits::fromValue(1.f));
  auto b = training->constant({2, 3, 7, 4}, inits::fromValue(1.f));
  EXPECT_THROW(attentionWeights(a, b, nullptr, 1.f), std::exception);
  // The scores have 5 query rows and this mask has 6, so it cannot be added without changing the
  // shape of the result.
  EXPECT_THROW(attentionWeights(q, keysOfRows, graph->constant({2, 3, 6, 7}, inits::fromValue(0.f)), 1.f),
               std::exception);
}

// The plain loop handles one matrix pair, so the batch is cut into pairs by hand and the results
// are joined in batch order.
TEST(ExpressionOperators, BatchedProductMatchesAPlainLoop) {
  auto graph = newGraph();
  const int batch = 3, m = 2, k = 5, n = 3;
  auto hA = randomValues(batch * m * k, 11);
  auto hB = randomValues(batch * n * k, 12);
  auto a = graph->constant({batch, m, k}, inits::fromVector(hA));
  auto b = graph->constant({batch, n, k}, inits::fromVector(hB));
  auto c = bdot(a, b, false, true, 0.5f);
  graph->forward();
  EXPECT_EQ(c->shape(), Shape({batch, m, n}));
  std::vector<float> expected;
  for(int i = 0; i < batch; ++i) {
    std::vector<float> A(hA.begin() + i * m * k, hA.begin() + (i + 1) * m * k);
    // B is stored as n rows of k, so each batch entry covers n * k = 15 values, while one of A
    // covers m * k = 10.
    std::vector<float> B(hB.begin() + i * n * k, hB.begin() + (i + 1) * n * k);
    auto part = referenceProduct(A, m, k, false, B, n, k, true, 0.5f);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  expectNear(values(c), expected, 1e-4f);
}

TEST(ExpressionOperators, SparseProductMatchesDense) {
  auto graph = newGraph();
  // S = [[0, 2, 0], [1, 0, 3]] times D (3 x 2).
  auto values_ = graph->constant({3}, inits::fromVector(std::vector<float>{2.f, 1.f, 3.f}));
  auto indices = graph->indices({1, 0, 2});
  // Row r owns the entries from offsets[r] up to offsets[r + 1]: row 0 has entry 0, row 1 has
  // entries 1 and 2. Row 0 gives 2 * (3, 4) = (6, 8), and row 1 gives 1 * (1, 2) + 3 * (5, 6) =
  // (16, 20).
  auto offsets = graph->indices({0, 1, 3});
  auto D = graph->constant({3, 2}, inits::fromVector(std::vector<float>{1.f, 2.f, 3.f, 4.f, 5.f, 6.f}));
  auto c = csr_dot({2, 3}, values_, indices, offsets, D);
  EXPECT_EQ(c->type(), "csr_dot");
  graph->forward();
  EXPECT_EQ(values(c), std::vector<float>({6.f, 8.f, 16.f, 20.f}));
}

TEST(ExpressionOperators, MaskedSoftmaxGivesMaskedColumnsZero) {
  auto graph = newGraph();
  std::vector<float> logits = {0.5f, -1.f, 3.f, 2.f, 0.f, 1.f};
  auto a = graph->constant({2, 3}, inits::fromVector(logits));
  auto mask = graph->constant({1, 3}, inits::fromVector(std::vector<float>{1.f, 1.f, 0.f}));
  auto ones = graph->constant({1, 3}, inits::fromValue(1.f));
  // Run once so that the three constants have their values before clear() takes them off the list.
  // The type list read below then holds the nodes of the masked softmax and no constants.
  graph->forward();

  graph->clear();
  auto masked = softmax(a, mask);
  EXPECT_EQ(forwardTypes(graph), std::vector<std::string>({"negate", "scalar_add", "scalar_mult", "+", "softmax"}));
  // The masked softmax adds (1 - mask) * factor to the scores. A mask of 1 adds zero, and a mask
  // of 0 adds the factor in full; this reaches that term as the second child of the plus.
  auto term = masked->child(0)->child(1);
  EXPECT_EQ(bitsOf(nodeAs<ScalarMultNodeOp>(term)->factor()), 0xfeffffffu);
  // A mask of ones has to leave the softmax as it was, which is checked against plain.
  auto unmasked = softmax(a, ones);
  auto plain = softmax(a);
  graph->forward();

  auto p = values(masked);
  for(int r = 0; r < 2; ++r) {
    // Exactly zero is expected, although in the first row the masked column holds the largest
    // score, 3.
    EXPECT_EQ(p[r * 3 + 2], 0.f);
    // The rest is renormalised over the two visible columns. In the first row the scores 0.5 and
    // -1 give about 0.818 and 0.182.
    float e0 = std::exp(logits[r * 3]), e1 = std::exp(logits[r * 3 + 1]);
    EXPECT_NEAR(p[r * 3], e0 / (e0 + e1), 1e-6f);
    EXPECT_NEAR(p[r * 3 + 1], e1 / (e0 + e1), 1e-6f);
  }
  expectNear(values(unmasked), values(plain), 1e-7f);
}

TEST(ExpressionOperators, UnlikelihoodIsMinusLogOfTheOtherProbability) {
  auto graph = newGraph();
  const int time = 5, batch = 2, vocab = 7;
  auto hLogits = randomValues(time * batch * vocab, 21);
  std::vector<IndexType> labels;
  // Steps of 3 modulo 7 give 0, 3, 6, 2, 5, 1, 4 and then start over, so the ten rows use each
  // class at least once.
  for(int i = 0; i < time * batch; ++i)
    labels.push_back(static_cast<IndexType>((i * 3) % vocab));
  auto logits = graph->constant({time, batch, vocab}, inits::fromVector(hLogits));
  auto indices = graph->indices(labels);
  auto loss = unlikelihood(logits, indices);
  // Ten entries, one per time step and batch element, with an axis of length 1 on either side to
  // line up with the vocabulary axis.
  EXPECT_EQ(loss->child(0)->child(0)->child(1)->shape(), Shape({1, time, batch, 1}));
  graph->forward();
  auto v = values(loss);
  ASSERT_EQ(v.size(), labels.size());
  for(int row = 0; row < time * batch; ++row) {
    // The softmax is worked out anew in double from the raw scores, so the expected loss does not
    // lean on the graph's own softmax.
    double z = 0;
    for(int j = 0; j < vocab; ++j)
      z += std::exp(double(hLogits[row * vocab + j]));
    double p = std::exp(double(hLogits[row * vocab + labels[row]])) / z;
    EXPECT_NEAR(v[row], -std::log(1 - p), 1e-5) << row;
  }
}

// A matrix has dedicated nodes for its two axes, rows and cols, and negative axes reach the same
// ones. Higher ranks go through a general gather.
TEST(ExpressionOperators, IndexSelection) {
  auto graph = newGraph();
  auto m = graph->constant({5, 7}, inits::fromValue(1.f));
  auto t = graph->constant({2, 5, 7}, inits::fromValue(1.f));
  // Unsorted on purpose of coverage: a selection that kept storage order would fail the value
  // check.
  std::vector<IndexType> picks = {4, 0, 2};
  EXPECT_EQ(index_select(m, -2, picks)->type(), "rows");
  EXPECT_EQ(index_select(m, 0, picks)->type(), "rows");
  EXPECT_EQ(index_select(m, 1, picks)->type(), "cols");
  EXPECT_EQ(index_select(m, -1, picks)->shape(), Shape({5, 3}));
  auto gathered = index_select(t, 1, picks);
  EXPECT_EQ(gathered->type(), "gather");
  // The flat index list is reshaped to 1x3x1 so that its length sits on the selected axis of a
  // rank 3 operand.
  EXPECT_EQ(gathered->child(1)->type(), "reshape");
  EXPECT_EQ(gathered->child(1)->shape(), Shape({1, 3, 1}));
  EXPECT_EQ(gathered->shape(), Shape({2, 3, 7}));

  // Values: rows and a gather along the middle axis.
  std::vector<float> h(2 * 5 * 7);
  // Each element holds its own position, so a wrong value shows directly where it was read.
  for(std::size_t i = 0; i < h.size(); ++i)
    h[i] = float(i);
  auto tv = graph->constant({2, 5, 7}, inits::fromVector(h));
  auto mid = index_select(tv, -2, picks);
  graph->forward();
  auto v = values(mid);
  // For i = 1 and j = 0 the result at position 21 must be element 63, the start of row 4 in the
  // second matrix.
  for(int i = 0; i < 2; ++i)
    for(int j = 0; j < 3; ++j)
      for(int k = 0; k < 7; ++k)
        EXPECT_EQ(v[(i * 3 + j) * 7 + k], h[(i * 5 + picks[j]) * 7 + k]);
}

// A slice can share memory only if its elements lie in one unbroken block; otherwise they are
// gathered into new memory.
TEST(ExpressionOperators, SlicesAreViewsWhereMemoryAllowsAndCopiesElsewhere) {
  auto graph = newGraph();
  std::vector<float> h(24);
  for(std::size_t i = 0; i < h.size(); ++i)
    h[i] = float(i);
  auto a = graph->constant({4, 6}, inits::fromVector(h));
  auto row = graph->constant({1, 6}, inits::fromVector(std::vector<float>(h.begin(), h.begin() + 6)));

  // Slicing the last axis is a view here because the axis before it has length 1, leaving a single
  // run of elements.
  auto view = slice(row, -1, Slice(1, 3, 1));
  ASSERT_EQ(view->type(), "sliceView");
  EXPECT_EQ(nodeAs<SliceViewNodeOp>(view)->slice(), Slice(1, 3, 1));

  // Two elements from each of four rows are spread over memory. The begin of -2 resolves to
  // position 4, and the 1x2 index is shared by the rows.
  auto tail = slice(a, 1, Slice(-2, Slice::END, 1));  // leading axis 4: not one block
  ASSERT_EQ(tail->type(), "gather");
  EXPECT_EQ(tail->child(1)->shape(), Shape({1, 2}));
  // The operand could be viewed, but a stride of 2 leaves gaps, so positions 0, 2 and 4 are
  // gathered.
  auto strided = slice(row, 1, Slice(0, 5, 2));
  ASSERT_EQ(strided->type(), "gather");
  auto last = slice(a, 1, Slice(-1, 0, 1));  // the single position -1
  // Whole rows 1 and 2 lie next to each other, elements 6 to 17, so a slice along the first axis
  // is a view even with four rows.
  auto rowsView = slice(a, 0, Slice(1, 3, 1));
  EXPECT_EQ(rowsView->type(), "sliceView");

  graph->forward();
  EXPECT_EQ(values(view), std::vector<float>({1.f, 2.f}));
  EXPECT_EQ(values(tail), std::vector<float>({4.f, 5.f, 10.f, 11.f, 16.f, 17.f, 22.f, 23.f}));
  EXPECT_EQ(values(strided), std::vector<float>({0.f, 2.f, 4.f}));
  EXPECT_EQ(values(last), std::vector<float>({5.f, 11.f, 17.f, 23.f}));
  EXPECT_EQ(values(rowsView), std::vector<float>(h.begin() + 6, h.begin() + 18));
}

TEST(ExpressionOperators, ShapeOperators) {
  auto graph = newGraph();
  auto a = graph->constant({2, 1, 1, 5}, inits::fromValue(1.f));
  std::size_t count = graph->nodeCount();
  // Axes 1 and 2 both have length 1, so swapping them changes neither shape nor order, and no node
  // is added.
  EXPECT_EQ(swapAxes(a, 1, -2), a);
  EXPECT_EQ(graph->nodeCount(), count);

  // Axis 0 has length 2 and moves past axes of length 1 only, so the elements keep their order and
  // a new shape is enough.
  auto r = swapAxes(a, 0, 2);
  EXPECT_EQ(r->type(), "reshape");
  EXPECT_EQ(r->shape(), Shape({1, 1, 2, 5}));
  // Here the axes of length 2 and 5 change places, which reorders elements and needs a real
  // transpose.
  auto t = swapAxes(a, 0, 3);
  ASSERT_EQ(t->type(), "transpose");
  EXPECT_EQ(nodeAs<TransposeNodeOp>(t)->axes(), std::vector<int>({3, 1, 2, 0}));

  // A permutation that moves only axes of length 1 around the others is a reshape; one that
  // changes the order of two longer axes moves elements.
  auto heads = graph->constant({1, 3, 1, 4}, inits::fromValue(1.f));
  auto split = transpose(heads, {0, 2, 1, 3});
  EXPECT_EQ(split->type(), "reshape");
  EXPECT_EQ(split->shape(), Shape({1, 1, 3, 4}));
  // -1 is axis 3, so the lengths come out as 1, 4, 1, 3: the 4 now stands before the 3, and
  // elements have to move.
  EXPECT_EQ(transpose(heads, {2, -1, 0, 1})->type(), "transpose");
  EXPECT_EQ(transpose(heads, {0, 1, 2, 3}), heads);

  // Without a list of axes transpose() swaps the last two and leaves the leading one alone; a
  // vector has no two axes to swap and comes back itself.
  auto three = graph->constant({2, 3, 4}, inits::fromValue(1.f));
  EXPECT_EQ(nodeAs<TransposeNodeOp>(transpose(three))->axes(), std::vector<int>({0, 2, 1}));
  auto vec = graph->constant({4}, inits::fromValue(1.f));
  EXPECT_EQ(transpose(vec), vec);

  auto m = graph->constant({3, 4}, inits::fromValue(1.f));
  // Missing axes are added in front with length 1, so the existing ones keep their place when
  // counted from the end.
  EXPECT_EQ(atleast_nd(m, 4)->shape(), Shape({1, 1, 3, 4}));
  EXPECT_EQ(atleast_3d(m)->shape(), Shape({1, 3, 4}));
  EXPECT_EQ(atleast_4d(vec)->shape(), Shape({1, 1, 1, 4}));
  EXPECT_EQ(flatten(vec)->type(), "reshape");  // built even when already flat
  EXPECT_NE(flatten(vec), vec);

  // Repeating joins the same node three times along the first axis, so 2 becomes 6. With a count
  // of 0 the list of children is empty, which is what the abort text reports.
  auto rep = repeat(a, 3);
  EXPECT_EQ(rep->type(), "concat");
  EXPECT_EQ(rep->children().size(), 3u);
  EXPECT_EQ(rep->shape(), Shape({6, 1, 1, 5}));
  EXPECT_EQ(abortText([&] { repeat(a, 0); }), "No child nodes given");
}

TEST(ExpressionOperators, LambdaRunsItsFunctionAndIsNotTrained) {
  auto graph = newGraph();
  auto a = graph->constant({3}, inits::fromVector(std::vector<float>{1.f, 2.f, 3.f}));
  // Captured by reference, so it has to live until forward() has run the function.
  int calls = 0;
  // The function reads its inputs through children and must fill the node's own value itself,
  // since nothing else computes it.
  auto l = lambda({a}, {3}, Type::float32, [&calls](Expr node, const std::vector<Expr>& children) {
    ++calls;
    std::vector<float> in;
    children[0]->val()->get(in);
    for(auto& x : in)
      x *= 10.f;
    node->val()->set(in);
  });
  EXPECT_EQ(l->type(), "lambda");
  EXPECT_FALSE(l->trainable());
  graph->forward();
  // One run of the graph calls the function once; building the node has not called it on top of
  // that.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(values(l), std::vector<float>({10.f, 20.f, 30.f}));
}

}  // namespace
}  // namespace valtren
