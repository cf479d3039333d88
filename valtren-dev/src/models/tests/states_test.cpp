// Reselecting decoder states for the hypotheses that survive a step, and the log-probability
// steps on hand-made scores.
#include "model_test_support.h"

#include "models/log_prob_step.h"
#include "models/states.h"

#include <cmath>

namespace valtren {
namespace {

using namespace modeltest;

// Row selection takes flat row numbers, counted over beam and sentence together, and must carry
// all three time steps of a chosen row along.
TEST(LayerStates, RowsFollowTheirHypotheses) {
  auto graph = newGraph();
  // {beam 2, batch 2, time 3, width 1}: row r holds 10 r + t.
  std::vector<float> v;
  for(int r = 0; r < 4; ++r)
    for(int t = 0; t < 3; ++t)
      v.push_back(static_cast<float>(10 * r + t));
  Expr x = graph->constant({2, 2, 3, 1}, inits::fromVector(v));
  rnn::State state{x, nullptr};
  // Eight indices at beam 4 give two sentences, so the output is {4, 2, 3, 1}; a row may be taken
  // twice or more.
  auto selected = state.select({3, 0, 3, 1, 2, 2, 0, 0}, 4, /*isBatchMajor=*/true);
  EXPECT_FALSE(selected.cell);
  ASSERT_EQ(selected.output->shape(), Shape({4, 2, 3, 1}));
  graph->forward();
  auto got = values(selected.output);
  std::vector<int> rows = {3, 0, 3, 1, 2, 2, 0, 0};
  // For example, i = 2 and t = 1 read got[7], which must be 31: step 1 of old row 3.
  for(std::size_t i = 0; i < rows.size(); ++i)
    for(int t = 0; t < 3; ++t)
      EXPECT_EQ(got[i * 3 + t], static_cast<float>(10 * rows[i] + t));

  EXPECT_EQ(abortMessage([&] { state.select({0, 1}, 1, /*isBatchMajor=*/false); }),
            "unexpected time extent for RNN state");
  // Two beams of two sentences make rows 0 to 3, so 4 is the first index past the end.
  EXPECT_EQ(abortMessage([&] { state.select({0, 4}, 1, true); }), "Hypothesis index 4 out of range for an RNN state of 4 rows");
}

// Splits the scores into two equal rows, so their number must be even. The state has no recurrent
// layers and no batch.
std::shared_ptr<DecoderState> scored(const Graph& graph, const std::vector<float>& scores) {
  Expr logits = graph->constant({2, static_cast<int>(scores.size() / 2)}, inits::fromVector(scores));
  return createDecoderState(rnn::States(), Logits(logits), {}, nullptr);
}

TEST(LogProbSteps, RowsBecomeDistributions) {
  auto graph = newGraph();
  std::vector<float> scores = {1, 2, 3, 4, -1, 0, 0, 5};
  auto plain = models::LogSoftmaxStep().normalizeLogits(scored(graph, scores));
  auto sampled = models::GumbelSoftmaxStep().normalizeLogits(scored(graph, scores));
  Expr a = plain->getLogProbs().getLogits();
  Expr b = sampled->getLogProbs().getLogits();
  graph->forward();
  auto pa = values(a), pb = values(b);
  for(int r = 0; r < 2; ++r) {
    // Subtracting the row's maximum first keeps exp in range. Row 0 has maximum 4 and z of about
    // 1.553, so its score 4 becomes about -0.440.
    double max = *std::max_element(scores.begin() + 4 * r, scores.begin() + 4 * r + 4);
    double z = 0, sumA = 0, sumB = 0;
    for(int i = 0; i < 4; ++i)
      z += std::exp(scores[4 * r + i] - max);
    for(int i = 0; i < 4; ++i) {
      EXPECT_NEAR(pa[4 * r + i], scores[4 * r + i] - max - std::log(z), 1e-5);
      // The noise makes single values unpredictable, so only finiteness, the row sum and a
      // difference from the plain result are checked.
      EXPECT_TRUE(std::isfinite(pb[4 * r + i]));
      sumA += std::exp(pa[4 * r + i]);
      sumB += std::exp(pb[4 * r + i]);
    }
    EXPECT_NEAR(sumA, 1.0, 1e-5);
    EXPECT_NEAR(sumB, 1.0, 1e-5);
  }
  EXPECT_NE(pa, pb) << "the noise moves the scores";
}

}  // namespace
}  // namespace valtren
