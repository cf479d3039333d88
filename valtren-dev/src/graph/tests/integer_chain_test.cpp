// What the integer product chain builds for each precision setting, what it builds once per
// parameter, and what it refuses.

#include "graph/expression_operators.h"
#include "graph/integer_nodes.h"
#include "graph/integer_products.h"

#include "integer_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace integertest;
using namespace cpu::integer;
using Ops = std::vector<std::string>;

// N must be a multiple of 8, or preparing B is refused. Some messages expected below spell out 16
// columns and index 16, so a new N means changing those texts too.
constexpr int K = 64, N = 16;

// These strings are compared with what builtOperations returns, in build order: node type, value
// type and, for a shifted node, "+shift". The expected lists hold no entry for constants or
// parameters, although each graph has some.
const std::string QMA = "kwantmulQuantMultA:float32";
const std::string QMB = "kwantmulQuantMultB:float32";
const std::string ALPHA = "alphaNodeOp:float32";
const std::string A8 = "kwantmulPrepareA:int8";
const std::string A8S = "kwantmulPrepareA:int8+shift";
const std::string A16 = "kwantmulPrepareA:int16";
const std::string B8 = "kwantmulPrepareB:kwantmul8";
const std::string B16 = "kwantmulPrepareB:kwantmul16";
const std::string BIAS = "prepareBias:float32";
const std::string FAKE = "prepareFakeBias:float32";
const std::string DOT = "kwantmulDot:float32";
const std::string AFF = "kwantmulAffine:float32";
const std::string AFFS = "kwantmulAffine:float32+shift";

struct Operands {
  Expr x, w, b;
};

// The seeds are fixed, so a test can call gaussian again with the same size and seed to get an
// operand's data, as the dump test does for the largest entry of W. The parameter "W" turns up in
// node names as "F0::W".
Operands operands(const Graph& graph) {
  return {constant(graph, {2, K}, gaussian(2 * K, 1)), graph->param("W", {K, N}, inits::fromVector(gaussian(K * N, 2))),
          graph->param("b", {1, N}, inits::fromVector(gaussian(N, 3)))};
}

TEST(IntegerChain, NodesBuiltForEachPrecisionSetting) {
  // A plain shift setting such as int8shift shifts A only for affine, where the real bias can
  // carry the correction. The "All" settings and dump-quantmult also shift dot: a fake bias node
  // is built to hold the correction, and the product becomes an affine node. The alpha settings
  // replace the computed multiplier of A with the alpha node.
  struct Case {
    std::string setting;
    Ops dot, affine;
  } cases[] = {
      {"float32", {"dot:float32"}, {"affine:float32"}},
      {"int16", {QMA, A16, QMB, B16, DOT}, {QMA, A16, QMB, B16, AFF}},
      {"int8", {QMA, A8, QMB, B8, DOT}, {QMA, A8, QMB, B8, AFF}},
      {"int8shift", {QMA, A8, QMB, B8, DOT}, {QMA, A8S, QMB, B8, BIAS, AFFS}},
      {"int8shiftAll", {QMA, A8S, QMB, B8, FAKE, AFFS}, {QMA, A8S, QMB, B8, BIAS, AFFS}},
      {"int8Alpha", {ALPHA, A8, QMB, B8, DOT}, {ALPHA, A8, QMB, B8, AFF}},
      {"int8shiftAlpha", {ALPHA, A8, QMB, B8, DOT}, {ALPHA, A8S, QMB, B8, BIAS, AFFS}},
      {"int8shiftAlphaAll", {ALPHA, A8S, QMB, B8, FAKE, AFFS}, {ALPHA, A8S, QMB, B8, BIAS, AFFS}},
      {"dump-quantmult", {QMA, A8S, QMB, B8, FAKE, AFFS}, {QMA, A8S, QMB, B8, BIAS, AFFS}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    {
      // Each product gets its own graph. B-side nodes are reused within a graph, so an affine
      // built after the dot would show a shorter list. Nothing is run here, so the alpha settings
      // get by without a stored alpha, which is looked up only in forward.
      auto graph = inferenceGraph(c.setting);
      auto o = operands(graph);
      Expr y = dot(o.x, o.w);
      EXPECT_EQ(builtOperations(graph), c.dot);
      EXPECT_EQ(y->shape(), Shape({2, N}));
    }
    {
      auto graph = inferenceGraph(c.setting);
      auto o = operands(graph);
      Expr y = affine(o.x, o.w, o.b);
      EXPECT_EQ(builtOperations(graph), c.affine);
      EXPECT_EQ(y->shape(), Shape({2, N}));
    }
  }
}

// A B stored prepared is used as it is, whatever the setting asks for; a transposed A is
// transposed before it is quantised.
TEST(IntegerChain, PreparedOperandsAndTransposedA) {
  // The type of a prepared B selects the chain, even under float32. Its preparation node drops out
  // of the list but the multiplier node QMB stays, since the product still needs the multiplier B
  // was stored with. In the transposed case A's multiplier is taken before the transpose, which is
  // harmless because transposing does not change the largest absolute value.
  struct Case {
    std::string name, setting;
    std::function<Expr(const Graph&, const Operands&)> build;
    Ops ops;
  } cases[] = {
      {"8-bit prepared B", "float32",
       [](const Graph& g, const Operands& o) { return dot(o.x, preparedParam(g, "Wp", Type::kwantmul8, {}, K, N, 1)); },
       {QMA, A8, QMB, DOT}},
      {"16-bit prepared B", "float32",
       [](const Graph& g, const Operands& o) {
         return affine(o.x, preparedParam(g, "Wp", Type::kwantmul16, {}, K, N, 1), o.b);
       },
       {QMA, A16, QMB, AFF}},
      {"prepared B, shifted", "int8shift",
       [](const Graph& g, const Operands& o) {
         // With a prepared B the bias is still corrected when the graph is built, because the
         // correction belongs to this product's scale and A multiplier and is not part of the
         // stored matrix.
         return affine(o.x, preparedParam(g, "Wp", Type::kwantmul8, {}, K, N, 1), o.b);
       },
       {QMA, A8S, QMB, BIAS, AFFS}},
      {"transposed A", "int8",
       [](const Graph& g, const Operands& o) { return dot(constant(g, {K, 2}, gaussian(2 * K, 4)), o.w, true); },
       {QMA, "transpose:float32", A8, QMB, B8, DOT}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = inferenceGraph(c.setting);
    auto o = operands(graph);
    Expr y = c.build(graph, o);
    EXPECT_EQ(builtOperations(graph), c.ops);
    EXPECT_EQ(y->shape(), Shape({2, N}));
  }
}

// The work on B (multiplier, preparation and, with a stored A multiplier, the corrected bias)
// runs once; later builds, in the same pass series and after clear, get the same nodes back.
TEST(IntegerChain, BSideNodesAreBuiltOnceAndReused) {
  // This test runs its graphs, and an 8-bit product throws kwantmul::UnsupportedCPU in forward
  // below SSSE3. The skip also drops the int16 case.
  if(kwantmul::DetectCPU() < kwantmul::CPUType::SSSE3)
    GTEST_SKIP() << "no 8-bit kernels at this level";
  struct Case {
    std::string setting;
    // Whatever depends on A comes back in every build. With int8shiftAlpha the alpha, B's
    // multiplier, the prepared B and the corrected bias are all reused, which leaves the prepared
    // A and the product.
    Ops later;  // what a later build adds
  } cases[] = {
      {"int8shiftAlpha", {A8S, AFFS}},
      {"int16", {QMA, A16, AFF}},
      {"int8shift", {QMA, A8S, BIAS, AFFS}},  // without a stored alpha the correction follows A
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto graph = inferenceGraph(c.setting);
    auto w = graph->param("W", {K, N}, inits::fromVector(gaussian(K * N, 2)));
    auto b = graph->param("b", {1, N}, inits::fromVector(gaussian(N, 3)));
    // Only the alpha setting reads this value; the other two compute A's multiplier from x. At 40,
    // entries of x up to 127 / 40 = 3.175 in magnitude fit into 8 bits.
    addAlpha(graph, "W", 40.f);
    const auto xs = gaussian(2 * K, 1, 0.1f);

    Expr first = affine(constant(graph, {2, K}, xs), w, b);
    std::vector<Expr> bSide;  // prepared B and, for the shifted product, the corrected bias
    // Child 0 is the prepared A, which is new in every build, so the B side starts at child 1.
    for(std::size_t i = 1; i < first->children().size(); ++i)
      bSide.push_back(first->child(i));
    graph->forward();
    const auto expected = values(first);
    // The address is kept to show that the prepared B stays in the same memory across later passes
    // and a clear, not merely that an equal matrix is produced again.
    const void* preparedData = bSide[0]->val()->data();

    // The order matters: first a second build in the uncleared graph, then one after clear. Both
    // must find the nodes left by the first build.
    for(bool clearFirst : {false, true}) {
      SCOPED_TRACE(clearFirst ? "after clear" : "second pass");
      if(clearFirst)
        graph->clear();
      Expr again = affine(constant(graph, {2, K}, xs), w, b);
      EXPECT_EQ(builtOperations(graph), c.later);
      // In int8shift the correction uses a multiplier computed from the current x, so its node
      // must differ from build to build. In int16 no correction exists, and the bias child must
      // simply be the same node again.
      bool memoisedBias = c.setting != "int8shift";
      for(std::size_t i = 0; i < bSide.size(); ++i)
        if(i == 0 || memoisedBias) {
          EXPECT_EQ(again->child(i + 1), bSide[i]) << "child " << i + 1;
        }
      graph->forwardNext();
      EXPECT_EQ(bSide[0]->val()->data(), preparedData);
      // Exact equality is right here: the same x and the same prepared B go through the same
      // kernels.
      EXPECT_EQ(values(again), expected);
    }
  }
}

// One product's fields never leak into another: unnamed operands keep their own multipliers
// and products that differ only in scale stay apart.
TEST(IntegerChain, EqualLookingNodesStayApart) {
  if(kwantmul::DetectCPU() < kwantmul::CPUType::SSSE3)
    GTEST_SKIP() << "no 8-bit kernels at this level";
  auto graph = inferenceGraph("int8");
  const auto xs = gaussian(2 * K, 1);
  Expr x = constant(graph, {2, K}, xs);
  auto bs = gaussian(K * N, 2);
  // Taken before the loop below overwrites bs with ten times its values; the multiplier of b2 is
  // computed from the scaled data later.
  const float qB1 = 127.f / maxAbs(bs);
  Expr b1 = constant(graph, {K, N}, bs);
  for(auto& v : bs)
    v *= 10.f;
  Expr b2 = constant(graph, {K, N}, bs);  // both named "none"
  Expr y1 = dot(x, b1);
  Expr y2 = dot(x, b2);
  // Differs from y1 in the scale alone. If the product's hash and equality left the scale out, the
  // graph would return y1 itself.
  Expr half = dot(x, b1, false, false, 0.5f);
  EXPECT_NE(y1, half);
  Expr preparedA = y1->child(0), prepared1 = y1->child(1), prepared2 = y2->child(1);
  graph->forward();
  EXPECT_EQ(nodeAs<PrepareANodeOp<Type::int8>>(preparedA)->multiplier(), 127.f / maxAbs(xs));
  EXPECT_EQ(nodeAs<PrepareBNodeOp<Type::int8>>(prepared1)->multiplier(), qB1);
  EXPECT_EQ(nodeAs<PrepareBNodeOp<Type::int8>>(prepared2)->multiplier(), 127.f / maxAbs(bs));
  auto v1 = values(y1), v2 = values(y2), vh = values(half);
  for(std::size_t i = 0; i < v1.size(); ++i) {
    // Ten times the data with a tenth of the multiplier quantises to nearly the same integers, so
    // y2 is about ten times y1. Had b2 been given the multiplier of b1, its largest entry would
    // become 1270, far outside 8 bits.
    EXPECT_NEAR(v2[i], 10.f * v1[i], 0.01f * (1.f + std::fabs(10.f * v1[i]))) << i;
    // Halving a float changes only its exponent, so this can be compared exactly.
    EXPECT_EQ(vh[i], 0.5f * v1[i]) << i;
  }
}

TEST(IntegerChain, NodeNamesAndIdentity) {
  auto graph = inferenceGraph("int8");
  Expr x = constant(graph, {2, K}, gaussian(2 * K, 1));
  // The alpha's name is B's name plus a suffix, with "F0::" put in front when it is absent.
  // "Fremd" pins down the edge of that rule: it starts with F but has no "F0::", and is still
  // expected without the prefix.
  struct Names {
    std::string b, alpha;
  } names[] = {{"W", "F0::W_QuantMultA"}, {"F0::W", "F0::W_QuantMultA"}, {"Fremd", "Fremd_QuantMultA"}};
  for(const auto& n : names) {
    Expr b = constant(graph, {K, N}, gaussian(K * N, 2));
    b->setName(n.b);
    EXPECT_EQ(Expression<fetchAlphaFromModelNodeOp>(b)->name(), n.alpha);
    // The multiplier of A is named after the B it is paired with, handed in as the last argument.
    // The multiplier of B takes the name of its own operand and disregards that argument.
    EXPECT_EQ((Expression<QuantMultNodeOp<Type::int8>>(x, true, n.b)->name()), n.b + "_QuantMultA");
    EXPECT_EQ((Expression<QuantMultNodeOp<Type::int8>>(b, false, "ignored")->name()), n.b + "_QuantMultB");
  }

  auto w = graph->param("W", {K, N}, inits::fromVector(gaussian(K * N, 2)));
  Expr q = Expression<QuantMultNodeOp<Type::int8>>(w, false, "");
  Expr prepared = Expression<PrepareBNodeOp<Type::int8>>(w, q, -1000.f, false);
  // Expr comparison here is by node, so an equal request must return the very same object. The
  // integer type is part of the identity, hence a different node for int16.
  EXPECT_EQ(Expression<QuantMultNodeOp<Type::int8>>(w, false, ""), q);
  EXPECT_NE(Expression<QuantMultNodeOp<Type::int16>>(w, false, ""), q);
  EXPECT_EQ((Expression<PrepareANodeOp<Type::int8>>(x, q, 1.f, true)->name()), "none_shifted");

  // Eight entries satisfy the multiple-of-8 rule, and the repeated 3 shows that duplicates are
  // allowed. The result has one column per list entry, so its width is 8 and not N.
  std::vector<IndexType> list = {3, 3, 0, 1, 2, 4, 5, 6};
  Expr s1 = Expression<SelectColumnsBNodeOp<Type::int8>>(prepared, list, -1000.f);
  EXPECT_EQ(s1->name(), "F0::W");
  EXPECT_EQ(s1->shape(), Shape({K, 8}));
  EXPECT_TRUE((Expression<SelectColumnsBNodeOp<Type::int8>>(prepared, list, -1000.f))->equal(s1));
  // The list becomes 6, 3, 0, 1, 2, 4, 5, 3: the same indices in another order. Columns come out
  // in list order, so the two selections must not count as equal.
  std::swap(list[0], list[7]);
  EXPECT_FALSE((Expression<SelectColumnsBNodeOp<Type::int8>>(prepared, list, -1000.f))->equal(s1));
}

TEST(IntegerChain, MultiplierStatisticsWhenDumping) {
  if(kwantmul::DetectCPU() < kwantmul::CPUType::SSSE3)
    GTEST_SKIP() << "no 8-bit kernels at this level";
  auto graph = inferenceGraph("dump-quantmult");
  auto o = operands(graph);
  Expr y = affine(o.x, o.w, o.b);
  Expr z = dot(o.x, preparedParam(graph, "Wp", Type::kwantmul8, gaussian(K * N, 5), K, N, 30.f));
  ::testing::internal::CaptureStderr();
  // The statistics are printed while the multipliers run, so the capture has to surround forward
  // and not the building of the graph.
  graph->forward();
  std::string err = ::testing::internal::GetCapturedStderr();
  // One line per multiplier over a float matrix: A twice (once per product), W once, nothing for
  // the prepared matrix.
  std::istringstream lines(err);
  std::vector<std::string> names;
  const std::vector<std::string> labels = {"Name:", "MeanAbs:", "stddevAbs:", "Mean:", "stddev:", "MaxAbs:"};
  for(std::string l; std::getline(lines, l);) {
    if(l.rfind("Name: ", 0) != 0)
      continue;  // log lines of the graph
    std::istringstream words(l);
    std::vector<std::string> fields;  // label, value, label, value, ...
    for(std::string w; words >> w;)
      fields.push_back(w);
    // Six labels with one value each make 12 words. The value of label i sits at 2 * i + 1, so
    // MaxAbs is read from index 11 below.
    ASSERT_EQ(fields.size(), 2 * labels.size()) << l;
    for(std::size_t i = 0; i < labels.size(); ++i)
      EXPECT_EQ(fields[2 * i], labels[i]) << l;
    names.push_back(fields[1]);
    if(fields[1] == "F0::W_QuantMultB") {
      // The expected number goes through a default stream so that it is rounded to the same
      // printed digits as the log; the full float would not match the text.
      std::ostringstream expected;
      expected << maxAbs(gaussian(K * N, 2));
      EXPECT_EQ(fields[11], expected.str());
    }
  }
  // The order is that of execution. Both A entries come from the same x but carry the name of the
  // matrix each is multiplied by.
  EXPECT_EQ(names, (std::vector<std::string>{"F0::W_QuantMultA", "F0::W_QuantMultB", "F0::Wp_QuantMultA"}));
}

TEST(IntegerChain, StoredAlphaIsReadAfterTheGraphWasCleared) {
  if(kwantmul::DetectCPU() < kwantmul::CPUType::SSSE3)
    GTEST_SKIP() << "no 8-bit kernels at this level";
  // Loaded parameters are created before the first batch and the graph is cleared before every
  // batch; nothing but the alpha node refers to the alpha.
  auto graph = inferenceGraph("int8Alpha");
  // The data is kept in plain vectors because the expected product is recomputed from it below,
  // without going through the graph.
  auto xs = gaussian(2 * K, 1), ws = gaussian(K * N, 2);
  graph->param("W_QuantMultA", {1}, inits::fromValue(127.f / maxAbs(xs)));
  graph->param("W", {K, N}, inits::fromVector(ws));
  graph->clear();
  Expr y = dot(constant(graph, {2, K}, xs), graph->param("W", {K, N}, inits::fromVector(ws)));
  graph->forward();
  std::vector<float> out;
  y->val()->get(out);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(2 * N));
  for(int i = 0; i < 2; ++i)
    for(int j = 0; j < N; ++j) {
      float expected = 0.f;
      for(int k = 0; k < K; ++k)
        expected += xs[i * K + k] * ws[k * N + j];
      // The tolerance equals 0.4 times the two largest magnitudes. If all 64 terms were off by the
      // most that rounding allows, about 1 / 127 of that product each, the sum would reach roughly
      // 0.5, so the check counts on typical entries being smaller and errors partly cancelling.
      EXPECT_NEAR(out[i * N + j], expected, 0.05f * maxAbs(xs) * maxAbs(ws) * 8.f) << i << " " << j;
    }
}

// With a stored alpha the B-side nodes are kept between builds; what they were built from still
// decides what a build gets: another bias, another scale, a chain that was cleared before it ran
// and another weight each give the product of the operands now given.
TEST(IntegerChain, KeptBSideNodesFollowTheOperandsOfEachBuild) {
  if(kwantmul::DetectCPU() < kwantmul::CPUType::SSSE3)
    GTEST_SKIP() << "no 8-bit kernels at this level";
  // The first setting keeps a corrected bias as well as the prepared B; the second is unshifted,
  // so its bias goes into the product uncorrected.
  for(std::string setting : {"int8shiftAlphaAll", "int8Alpha"}) {
    SCOPED_TRACE(setting);
    auto graph = inferenceGraph(setting);
    const auto xs = gaussian(2 * K, 1, 0.5f);
    auto ws = gaussian(K * N, 2), b1 = gaussian(N, 3), b2 = gaussian(N, 4);
    auto w = graph->param("W", {K, N}, inits::fromVector(ws));
    auto bias1 = graph->param("b1", {1, N}, inits::fromVector(b1));
    auto bias2 = graph->param("b2", {1, N}, inits::fromVector(b2));
    // Holds the values of b2 under a name of its own. No correction for it exists until the build
    // that is cleared before running, which is what that step needs.
    auto bias3 = graph->param("b3", {1, N}, inits::fromVector(b2));
    auto ws2 = gaussian(K * N, 7);
    auto w2 = graph->param("W2", {K, N}, inits::fromVector(ws2));
    // An alpha is looked up by the name of its weight, so W2 needs its own entry, even though both
    // come from the same x and are equal.
    addAlpha(graph, "W", 127.f / maxAbs(xs));
    addAlpha(graph, "W2", 127.f / maxAbs(xs));

    // The float product, near enough for 8 bits of each operand.
    auto expectProduct = [&](Expr y, const std::vector<float>& weights, const std::vector<float>& bias, float scale,
                             const std::string& what) {
      std::vector<float> out = values(y);
      ASSERT_EQ(out.size(), static_cast<std::size_t>(2 * N)) << what;
      for(int i = 0; i < 2; ++i)
        for(int j = 0; j < N; ++j) {
          double expected = 0.0;
          for(int k = 0; k < K; ++k)
            expected += double(xs[i * K + k]) * weights[k * N + j];
          // The scale applies to the product only; the bias is added unscaled.
          expected = scale * expected + bias[j];
          EXPECT_NEAR(out[i * N + j], expected, 0.03 * maxAbs(xs) * maxAbs(weights) * 8.0) << what << " " << i << " " << j;
        }
    };
    // Each build gets a new constant, because the graph is cleared between builds.
    auto x = [&] { return constant(graph, {2, K}, xs); };

    Expr y = affine(x(), w, bias1);
    graph->forward();
    expectProduct(y, ws, b1, 1.f, "first build");
    graph->clear();

    y = affine(x(), w, bias2);
    graph->forward();
    expectProduct(y, ws, b2, 1.f, "another bias");
    graph->clear();

    // The correction in the bias depends on the scale, so the one kept for bias1 at scale 1 must
    // not be used at 0.5.
    y = affine(x(), w, bias1, false, false, 0.5f);
    graph->forward();
    expectProduct(y, ws, b1, 0.5f, "another scale");
    graph->clear();

    // Built but never run: the next build must compute its B side again.
    affine(x(), w, bias3);
    // The correction of bias3 now has a node but no computed values. Treating it as finished would
    // feed the next product memory that was never filled.
    graph->clear();
    y = affine(x(), w, bias3);
    graph->forward();
    expectProduct(y, ws, b2, 1.f, "after an unrun build");
    graph->clear();

    // Another weight with the same bias.
    y = affine(x(), w2, bias1);
    // The bias is one that was already corrected, but for W. A lookup by bias alone would bring
    // back that correction, which was computed from the wrong matrix.
    graph->forward();
    expectProduct(y, ws2, b1, 1.f, "another weight");
  }
}

TEST(IntegerChain, RefusedOperandsAndStates) {
  // All cases abort while nodes are being built or queried, except the missing alpha, which needs
  // forward. There the alpha node comes first and refuses before any kernel is reached, so no
  // processor check is needed.
  struct Case {
    std::string name, setting;
    std::function<void(const Graph&, const Operands&)> run;
    std::string message;
  } cases[] = {
      {"missing alpha", "int8Alpha", [](const Graph& g, const Operands& o) { dot(o.x, o.w); g->forward(); },
       "We did not find an alpha in the model named: F0::W_QuantMultA."},
      {"columns not a multiple of 8", "int8",
       [](const Graph& g, const Operands& o) {
         dot(o.x, g->param("W12", {K, 12}, inits::fromValue(1.f)));
       },
       "Columns of matrix: param must be multiple of 8."},
      {"rows of a transposed B", "int16",
       [](const Graph& g, const Operands& o) { dot(o.x, g->param("W12", {12, K}, inits::fromValue(1.f)), false, true); },
       "Rows of matrix: param must be multiple of 8."},
      {"shortlist of 12", "int8",
       [](const Graph&, const Operands& o) {
         Expression<SelectColumnsBNodeOp<Type::int8>>(dot(o.x, o.w)->child(1), std::vector<IndexType>(12, 0), -1000.f);
       },
       "Shortlist selected vocabulary must be a multiple of 8."},
      {"shortlist without B", "int8",
       [](const Graph&, const Operands&) {
         Expression<SelectColumnsBNodeOp<Type::int8>>(Expr(), std::vector<IndexType>(8, 0), -1000.f);
       },
       "B cannot be null"},
      {"shortlist index past N", "int16",
       [](const Graph&, const Operands& o) {
         // Index 16 is the first one past the end, as the valid ones are 0 to 15. The list has
         // eight entries so that the length rule does not refuse it first.
         Expression<SelectColumnsBNodeOp<Type::int16>>(dot(o.x, o.w)->child(1),
                                                       std::vector<IndexType>{0, 1, 2, 3, 4, 5, 6, N}, -1000.f);
       },
       "Shortlist index 16 is not below the 16 columns of B"},
      {"16-bit prepared B in the 8-bit chain", "int8",
       [](const Graph& g, const Operands& o) {
         // integerProduct is called directly because dot would follow the type of the prepared B
         // and choose the 16-bit chain, and the mismatch would never arise.
         integerProduct<Type::int8>(o.x, preparedParam(g, "Wp", Type::kwantmul16, {}, K, N, 1), nullptr, false, false,
                                    1.f, false);
       },
       "The 8-bit integer product cannot read a matrix of type kwantmul16"},
      {"8-bit prepared B in the 16-bit chain", "int16",
       [](const Graph& g, const Operands& o) {
         integerProduct<Type::int16>(o.x, preparedParam(g, "Wp", Type::kwantmul8, {}, K, N, 1), o.b, false, false, 1.f,
                                     false);
       },
       "The 16-bit integer product cannot read a matrix of type kwantmul8"},
      {"8-bit multiplier over 16-bit data", "int8",
       [](const Graph& g, const Operands&) {
         Expression<QuantMultNodeOp<Type::int8>>(preparedParam(g, "Wp", Type::kwantmul16, {}, K, N, 1), false, "");
       },
       "The 8-bit integer product cannot read a matrix of type kwantmul16"},
      {"integer A", "int8",
       [](const Graph& g, const Operands& o) {
         integerProduct<Type::int8>(g->constant({2, K}, inits::fromValue(1.f), Type::int8), o.w, nullptr, false, false,
                                    1.f, false);
       },
       "Combination of types A: int8 B: float32 not supported"},
      {"inner dimensions", "int8",
       [](const Graph& g, const Operands& o) {
         integerProduct<Type::int8>(constant(g, {2, 32}, gaussian(64, 1)), o.w, nullptr, false, false, 1.f, false);
       },
       fmt::format("Matrix product requires inner dimensions to match in {}{} * {}{}", Shape({2, 32}), false,
                   Shape({K, N}), false)},
      {"bias width", "int16",
       [](const Graph& g, const Operands& o) {
         integerProduct<Type::int16>(o.x, o.w, constant(g, {1, 8}, gaussian(8, 1)), false, false, 1.f, false);
       },
       fmt::format("Bias of shape {} does not fit a product with 16 columns", Shape({1, 8}))},
      {"product over a float A", "int8",
       [](const Graph&, const Operands& o) { Expression<cpu::integer::DotNodeOp<Type::int8>>(o.x, dot(o.x, o.w)->child(1), 1.f); },
       "A of the 8-bit integer product must be quantised for it, not a const node of type float32"},
      {"quantised A without multiplier", "int8",
       [](const Graph&, const Operands& o) { Expression<PrepareANodeOp<Type::int8>>(o.x, Expr(), 1.f, false); },
       "Quant mult of A cannot be null"},
      {"corrected bias in an unshifted product", "int8shift",
       [](const Graph&, const Operands& o) {
         // Child 2 of a shifted affine is the corrected bias. Its extra term cancels the shift of
         // A, so adding it to an unshifted product would give wrong sums.
         Expr shifted = affine(o.x, o.w, o.b);
         integerProduct<Type::int8>(o.x, o.w, shifted->child(2), false, false, 1.f, false);
       },
       "A bias corrected for the shifted product cannot serve the 8-bit unshifted product"},
      {"corrected bias of another scale", "int8shift",
       [](const Graph&, const Operands& o) {
         Expr shifted = affine(o.x, o.w, o.b);
         integerProduct<Type::int8>(o.x, o.w, shifted->child(2), false, false, 0.5f, true);
       },
       "A bias corrected for a product scaled by 1 cannot serve a product scaled by 0.5"},
      {"selected plain bias under a stored alpha", "int8shiftAlpha",
       [](const Graph&, const Operands& o) {
         // With a stored alpha the bias is corrected as a whole first and its columns are picked
         // afterwards through selectCorrectedBiasColumns. Picking from the plain bias reverses
         // that order.
         affine(o.x, o.w, index_select(o.b, -1, std::vector<IndexType>(N, 0)));
       },
       "We shouldn't ever be here"},
      {"backward", "int8",
       [](const Graph&, const Operands& o) { dot(o.x, o.w)->backwardOps(); },
       "Only used for inference"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = inferenceGraph(c.setting);
    auto o = operands(graph);
    try {
      c.run(graph, o);
      // Reached only when nothing was thrown. An exception of another type passes the handler
      // below and is reported by the test framework.
      ADD_FAILURE() << "no abort, expected: " << c.message;
    } catch(const ValtrenRuntimeException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace valtren
