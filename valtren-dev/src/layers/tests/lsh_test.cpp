/*
 * Compares the approximate output search with the exact product of inputs and weights. The first
 * two tests go through searchLogits, which builds a fresh graph per call, runs it and returns the
 * scores with the captured log; matmul supplies the reference. The index test keeps one graph and
 * one weights node across passes instead, because reuse of the index depends on that node.
 */
#include "layers/lsh.h"

#include "layers/tests/layer_test_support.h"

#include <cfloat>
#include <string>

namespace valtren {
namespace {

using namespace layertest;

// Also used as a hash size below, where hash bits and vector dimension are equal.
constexpr int D = 16;
constexpr int V = 37;  // odd, and no multiple of anything the index works in

struct Run {
  std::vector<float> logits;
  std::string log;
};

// Logits of x {rows, D} against W {V, D} (and bias) through the search, on a fresh graph.
Run searchLogits(LSH& lsh, const std::vector<float>& x, int rows, const std::vector<float>& w,
                 const std::vector<float>& b) {
  auto graph = newGraph(true);
  Expr weights = param(graph, "W", {V, D}, w);
  Expr bias = b.empty() ? nullptr : param(graph, "b", {V}, b);
  Expr out = lsh.apply(constant(graph, {rows, D}, x), weights, bias);
  EXPECT_EQ(out->shape(), Shape({rows, V}));
  ::testing::internal::CaptureStderr();
  // Standard error is captured around the forward pass alone, so the log holds what evaluating the
  // graph writes.
  graph->forward();
  std::string log = ::testing::internal::GetCapturedStderr();
  return {values(out), log};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for(std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(LSH, WithEveryRowACandidateItIsTheFullProduct) {
  const int rows = 5;
  auto x = gaussian(rows * D, 1), w = gaussian(V * D, 2), b = gaussian(V, 3);
  // k at and above the number of rows: the index pads the missing candidates, which must be skipped.
  for(int k : {V, V + 9}) {
    for(bool withBias : {true, false}) {
      LSH lsh(k, 64);
      auto expected = matmul(x, w, rows, D, V, /*transW=*/true, withBias ? b : std::vector<float>{});
      expectNear(searchLogits(lsh, x, rows, w, withBias ? b : std::vector<float>{}).logits, expected, 1e-4f);
    }
  }
}

TEST(LSH, OnlyCandidatesScoreAndTheRestHoldTheLowestFloat) {
  const int rows = 7, k = 3;
  auto x = gaussian(rows * D, 4), w = gaussian(V * D, 5), b = gaussian(V, 6);
  // The weights are stored as {V, D}, one row per word, hence the transposed product.
  auto full = matmul(x, w, rows, D, V, true, b);
  for(int bits : {D, 24}) {  // equal to the dimension (no rotation) and not
    LSH lsh(k, bits);
    auto logits = searchLogits(lsh, x, rows, w, b).logits;
    for(int r = 0; r < rows; ++r) {
      int scored = 0;
      for(int j = 0; j < V; ++j) {
        float v = logits[r * V + j];
        // The lowest float marks a word that was not a candidate; it is not a score and must not
        // be compared with the full product.
        if(v == -FLT_MAX)
          continue;
        ++scored;
        EXPECT_NEAR(v, full[r * V + j], 1e-4f) << "row " << r << " word " << j;
      }
      // Fewer than k candidates are accepted, but a row without any would leave no word to choose.
      EXPECT_GE(scored, 1) << r;
      EXPECT_LE(scored, k) << r;
    }
  }
}

TEST(LSH, TheIndexIsBuiltOncePerWeightsNode) {
  const int rows = 2;
  auto x = gaussian(rows * D, 7), w = gaussian(V * D, 8);
  // The build message is counted in captured standard error, so the loggers have to exist before
  // the first pass.
  createDefaultLoggers();
  LSH lsh(4, 32);
  auto graph = newGraph(true);
  Expr weights = param(graph, "W", {V, D}, w);
  std::string log;
  std::vector<float> first;
  for(int pass = 0; pass < 2; ++pass) {
    // Clearing drops the previous pass's expressions, while the same weights expression is passed
    // to apply again, so the second pass must find the index already built.
    graph->clear();
    Expr out = lsh.apply(constant(graph, {rows, D}, x), weights, nullptr);
    ::testing::internal::CaptureStderr();
    graph->forward();
    log += ::testing::internal::GetCapturedStderr();
    if(pass == 0)
      first = values(out);
    else
      EXPECT_EQ(values(out), first);
  }
  EXPECT_EQ(count(log, "Building LSH index for vector dim 16 and with hash size 32 bits"), 1u);
  // Other weights: a new index.
  graph->clear();
  // The same LSH object now gets a different weights node, so it must not answer from the old
  // index.
  Expr other = constant(graph, {V, D}, gaussian(V * D, 9));
  lsh.apply(constant(graph, {rows, D}, x), other, nullptr);
  ::testing::internal::CaptureStderr();
  graph->forward();
  EXPECT_EQ(count(::testing::internal::GetCapturedStderr(), "Building LSH index"), 1u);
}

TEST(LSH, RefusesNonPositiveSettings) {
  // The constructor itself refuses, before any weights or graph are involved.
  expectAbort([] { LSH(0, 64); }, "output-approx-knn needs a positive candidate count and hash size, got 0 and 64");
  expectAbort([] { LSH(8, -1); }, "output-approx-knn needs a positive candidate count and hash size, got 8 and -1");
}

}  // namespace
}  // namespace valtren
