// Training costs: the parts each cost adds, the guided-alignment losses and the ranking loss
// against the formulas over the same numbers.

#include "model_test_support.h"
#include "models/costs.h"
#include "models/encoder_pooler.h"

#include <cmath>

namespace valtren {
namespace {

using namespace modeltest;

Expr constantOf(const Graph& g, const Shape& shape, const std::vector<float>& v) {
  return g->constant(shape, inits::fromVector(v));
}

// One source stream of two words and a target stream of one, for one sentence; an alignment
// over them.
std::shared_ptr<data::CorpusBatch> alignedBatch(const std::vector<float>& alignment, std::vector<float> srcMask) {
  // The stream is always 3 positions wide; the mask decides how many are real words: {1, 1, 0}
  // leaves two, {1, 1, 1} all three.
  auto src = std::make_shared<data::SubBatch>(1, 3);
  src->mask() = std::move(srcMask);
  auto trg = std::make_shared<data::SubBatch>(1, 1);
  trg->mask() = {1.f};
  // No indices are filled in here, so the word count is set by hand.
  trg->setWordCount(1);
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{src, trg});
  batch->setGuidedAlignment(std::vector<float>(alignment));
  return batch;
}

TEST(GuidedAlignment, CostTypesAndWeights) {
  auto graph = newGraph();
  std::vector<float> att = {0.5f, 0.25f, 0.25f};
  // The source position is on axis -3, with one value for each of the 3 entries of the alignment.
  Expr attention = constantOf(graph, {1, 3, 1, 1}, att);
  // Real source words carry 0.2 and 0.3: renormalised to 0.4 and 0.6; the padded third is
  // divided as well but does not count in the sum.
  auto ce = guidedAlignmentCost(graph, alignedBatch({0.2f, 0.3f, 0.5f}, {1, 1, 0}),
                                optionsFromYaml("guided-alignment-cost: ce\nguided-alignment-weight: 1\n"), attention);
  // The alignment equals the attention, so the squared error is exactly 0 and the check can use
  // equality.
  auto mse = guidedAlignmentCost(graph, alignedBatch(att, {1, 1, 1}),
                                 optionsFromYaml("guided-alignment-cost: mse\nguided-alignment-weight: 0.1\n"),
                                 attention);
  auto scaled = guidedAlignmentCost(
      graph, alignedBatch(att, {1, 1, 1}),
      optionsFromYaml("guided-alignment-cost: mult\nguided-alignment-weight: 0.1\nmulti-loss-type: scaled\n"), attention);
  graph->forward();
  // The divisor is 0.2 + 0.3 = 0.5, which turns the padded 0.5 into 1.0. That third term still
  // enters the loss, for a total of about 2.495. The 1e-6 keeps the logarithm finite at zero
  // attention.
  double expectedCe = -(0.4 * std::log(0.5 + 1e-6) + 0.6 * std::log(0.25 + 1e-6) + 1.0 * std::log(0.25 + 1e-6));
  EXPECT_NEAR(values(ce.loss())[0], expectedCe, 1e-5);
  EXPECT_EQ(values(ce.count())[0], 1.f);
  EXPECT_EQ(values(mse.loss())[0], 0.f);
  // 3 elements x the weight 0.1 give 0.3. Under the scaled rule below, the count stays at 3 and
  // only the loss carries the weight.
  EXPECT_FLOAT_EQ(values(mse.count())[0], 0.3f);  // three elements, weighted under the sum rule
  // Attention times alignment, summed: 0.375. Its negative logarithm is about 0.981, or 0.098 once
  // weighted.
  double dot = 0.25 + 0.0625 + 0.0625;
  EXPECT_NEAR(values(scaled.loss())[0], -std::log(dot + 1e-6) * 0.1, 1e-6);
  EXPECT_EQ(values(scaled.count())[0], 3.f);

  // Cost names are case-sensitive: "CE" is refused although "ce" is known.
  EXPECT_EQ(abortMessage([&] {
              guidedAlignmentCost(graph, alignedBatch(att, {1, 1, 1}),
                                  optionsFromYaml("guided-alignment-cost: CE\nguided-alignment-weight: 1\n"), attention);
            }),
            "Unknown alignment cost type: CE");
  // Two alignment values cannot match an attention of three source positions.
  EXPECT_EQ(abortMessage([&] {
              guidedAlignmentCost(graph, alignedBatch({1, 0}, {1, 1, 1}),
                                  optionsFromYaml("guided-alignment-cost: ce\nguided-alignment-weight: 1\n"), attention);
            }),
            "Attention-matrix and alignment shapes differ??");
}

// A pooler model whose three dot products are given.
class FixedDots : public EncoderPoolerBase {
public:
  // One flat list per dot product, row by row. apply() cuts each into rows of 2, so 4 values
  // become {2, 2}; the length has to be even.
  std::vector<std::vector<float>> dots;
  void load(Graph, const std::string&, bool) override {}
  void mmap(Graph, const void*, std::size_t, bool) override {}
  void save(Graph, const std::string&, bool) override {}
  void clear(Graph) override {}
  // There are no options to hand out, so a cost used with this model must not depend on them.
  std::shared_ptr<Options> getOptions() override { return nullptr; }
  std::vector<Expr> apply(Graph g, std::shared_ptr<data::CorpusBatch>, bool) override {
    std::vector<Expr> out;
    for(const auto& d : dots)
      out.push_back(g->constant({static_cast<int>(d.size()) / 2, 2}, inits::fromVector(d)));
    return out;
  }
};

TEST(RankCost, MarginLossOverTheCompetingExponentials) {
  auto model = std::make_shared<FixedDots>();
  // Two rows; positives of one column, negatives of two.
  std::vector<float> pos = {1.f, 1.f, 0.5f, 0.5f}, n1 = {0.2f, -0.1f, 0.3f, 0.0f}, n2 = {0.4f, 0.1f, -0.2f, 0.6f};
  // The order is fixed: positives first, then the two groups of negatives.
  model->dots = {pos, n1, n2};
  // The batch is only there to fill the argument; FixedDots ignores it.
  auto batch = sourceBatch({{1, 0}});
  // Factor 0 takes the plain sum of the competing exponentials, any other value the factor times
  // their mean. With 2 columns, factor 2 gives 2 x s / 2 = s, the same as factor 0, while factor 1
  // gives half of it.
  for(float factor : {0.f, 1.f, 2.f}) {
    auto graph = newGraph();
    auto loss = models::EncoderPoolerRankCost(nullptr, false, 0.3f, factor).apply(model, graph, batch);
    ASSERT_TRUE(std::dynamic_pointer_cast<SumMultiRationalLoss>(loss));
    ASSERT_EQ(loss->parts().size(), 1u);
    graph->forward();
    // Rows of width 2: the stabiliser is the maximum over the six joined values of a row; the
    // loss sums the rows.
    double total[2] = {0, 0};
    for(int col = 0; col < 2; ++col) {
      double rowTerms = 0;
      for(int r = 0; r < 2; ++r) {
        // Row 0 has the maximum 1.0 and row 1 has 0.6, so g is 1 - 1 - 0.3 = -0.3 and 0.5 - 0.6 -
        // 0.3 = -0.4. Subtracting m keeps the exponentials from overflowing and cancels out of
        // each term.
        double m = std::max({pos[r * 2], pos[r * 2 + 1], n1[r * 2], n1[r * 2 + 1], n2[r * 2], n2[r * 2 + 1]});
        double g = pos[r * 2 + col] - m - 0.3;
        auto competing = [&](const std::vector<float>& n) {
          double s = std::exp(n[r * 2] - m) + std::exp(n[r * 2 + 1] - m);
          return factor == 0.f ? s : factor * s / 2;
        };
        // Each group of negatives competes with the positive in a term of its own; the two are not
        // pooled under one logarithm.
        rowTerms += (std::log(std::exp(g) + competing(n1)) - g) + (std::log(std::exp(g) + competing(n2)) - g);
      }
      total[col] = rowTerms;
    }
    auto got = values(loss->loss());
    ASSERT_EQ(got.size(), 2u) << factor;
    EXPECT_NEAR(got[0], total[0], 1e-5) << factor;
    EXPECT_NEAR(got[1], total[1], 1e-5) << factor;
    EXPECT_EQ(values(loss->count())[0], 2.f);
  }
  auto graph = newGraph();
  EXPECT_EQ(abortMessage([&] { models::EncoderPoolerRankCost(nullptr, true, 0.f, 0.f).apply(model, graph, batch); }),
            "Rank training does not work in inference mode");
  // This shortens the shared model to two dot products, so it has to come after all the checks
  // that need three.
  model->dots.pop_back();
  EXPECT_EQ(abortMessage([&] { models::EncoderPoolerRankCost(nullptr, false, 0.f, 0.f).apply(model, graph, batch); }),
            "Three dot products required for margin loss");
}

TEST(CrossEntropyCost, TargetLossAloneUnlessAlignmentsAreGuided) {
  auto m = loadModel("tiny", "float32", models::usage::raw);
  auto batch = parallelBatch({{5, 6, 0}}, {{7, 8, 0}});
  // The loss is summed over axes -3 and -2, the target positions and the sentences, so a single
  // value is left to read.
  auto cost = std::make_shared<models::EncoderDecoderCECost>(
      m.options, false, std::make_shared<CrossEntropyLoss>(std::vector<int>{-3, -2}, 0.f, 1.f));
  models::Trainer trainer(m.model, cost);
  auto loss = trainer.build(m.graph, batch);
  ASSERT_EQ(loss->parts().size(), 1u);
  m.graph->forward();
  // The closing 0 is counted along with 7 and 8.
  EXPECT_EQ(values(loss->count())[0], 3.f);
  EXPECT_GT(values(loss->loss())[0], 0.f);
}

}  // namespace
}  // namespace valtren
