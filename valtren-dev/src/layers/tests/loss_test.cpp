// Losses: combination rules of several objectives, reductions and their counts, and the
// label-wise losses against the formulas written out over the same numbers.

#include "layers/loss.h"

#include "layers/tests/layer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;

Expr c(const Graph& g, const Shape& shape, const std::vector<float>& v) { return constant(g, shape, v); }

TEST(MultiLoss, CombinationRules) {
  // Worked for losses 6 and 4 with counts 3 and 2. "sum" adds both fields. "scaled" brings later
  // losses to the first count, 4 * 3 / 2 = 6, so the total is 12 over 3. "mean" divides each loss
  // by its own count, 2 + 2 = 4, and its count stays 1 however many parts are added.
  struct Case {
    const char* type;
    float loss, count;  // after parts (6, 3) and (4, 2)
    float oneLoss, oneCount;
  } cases[] = {
      {"sum", 10.f, 5.f, 6.f, 3.f},
      {"scaled", 6.f + 4.f * 3.f / 2.f, 3.f, 6.f, 3.f},
      {"mean", 6.f / 3.f + 4.f / 2.f, 1.f, 2.f, 1.f},
  };
  for(const auto& k : cases) {
    Graph g = newGraph(true);
    auto options = std::make_shared<Options>();
    options->set("multi-loss-type", std::string(k.type));
    auto one = newMultiLoss(options);
    auto two = newMultiLoss(options);
    RationalLoss a(c(g, {1}, {6.f}), c(g, {1}, {3.f})), b(c(g, {1}, {4.f}), c(g, {1}, {2.f}));
    // The first part added sets the reference count for "scaled", so the order of a and b matters
    // for the expected numbers.
    one->addPartial(a);
    two->addPartial(a);
    two->addPartial(b);
    g->forward();
    EXPECT_EQ(values(one->loss()), std::vector<float>{k.oneLoss}) << k.type;
    EXPECT_EQ(values(one->count()), std::vector<float>{k.oneCount}) << k.type;
    EXPECT_FLOAT_EQ(values(two->loss())[0], k.loss) << k.type;
    EXPECT_EQ(values(two->count()), std::vector<float>{k.count}) << k.type;
    EXPECT_EQ(two->parts().size(), 2u);
  }
  // Without the option the objectives are summed.
  EXPECT_TRUE(std::dynamic_pointer_cast<SumMultiRationalLoss>(newMultiLoss(std::make_shared<Options>())));
  // Type names are matched with their case, so "Mean" is not "mean".
  auto capitalised = std::make_shared<Options>();
  capitalised->set("multi-loss-type", std::string("Mean"));
  expectAbort([&] { newMultiLoss(capitalised); }, "Unknown multi-loss-type Mean");
}

// Exposes the reductions.
class Reducer : public LabelwiseLoss {
  // Only the reductions are called, with a loss built by hand, so this result is not used.
  Expr compute(Logits, const Words&, Expr, Expr) override { return nullptr; }

public:
  using LabelwiseLoss::LabelwiseLoss;
};

TEST(LabelwiseLoss, ReductionsAndTheirCounts) {
  Graph g = newGraph(true);
  std::vector<float> v(15);
  for(std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(i);
  Expr loss = c(g, {5, 3, 1}, v);
  // Axis -3 is the one of extent 5, so three sums remain and each has a count of 5.
  auto summed = Reducer({-3}).reduce(loss);
  // With no axes nothing is summed: each element keeps its value and counts as one label.
  auto unchanged = Reducer(std::vector<int>{}).reduce(loss);
  // With a mask the count is the number of ones along the reduced axis. Read by columns of three,
  // this one holds 4, 2 and 2. It has an integer type, while the counts are read back as floats.
  Expr mask = g->constant({5, 3, 1}, inits::fromVector(std::vector<IndexType>{1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1}),
                          Type::uint32);
  auto masked = Reducer({-3}).reduce(loss, mask);
  EXPECT_EQ(summed.loss()->shape(), Shape({1, 3, 1}));
  g->forward();
  EXPECT_EQ(values(summed.loss()), (std::vector<float>{30, 35, 40}));  // 0+3+6+9+12, ...
  EXPECT_EQ(values(summed.count()), (std::vector<float>{5, 5, 5}));
  EXPECT_EQ(values(unchanged.loss()), v);
  EXPECT_EQ(values(unchanged.count()), std::vector<float>(15, 1.f));
  EXPECT_EQ(values(masked.count()), (std::vector<float>{4, 2, 2}));

  expectAbort([&] { Reducer({-3}).reduce(nullptr); }, "Loss has not been computed");
  expectAbort([&] { Reducer({-3}).reduce(nullptr, mask); }, "Loss has not been computed");
  // An explicit null mask is an error and is not treated as "no mask"; leaving the argument out is
  // what counts every element.
  expectAbort([&] { Reducer({-3}).reduce(loss, nullptr); }, "Labels have not been computed");
}

// Two positions of two sentences over a vocabulary of three.
struct Scores {
  Graph g = newGraph(true);
  // Row-major over position, sentence and word, so label r belongs to position r / 2 and sentence
  // r % 2. Labels and mask use the same order.
  std::vector<float> z = {1.f, 2.f, 0.5f, -1.f, 0.f, 3.f, 2.f, 2.f, -2.f, 0.3f, -0.7f, 1.1f};
  Words labels = {Word::fromWordIndex(1), Word::fromWordIndex(2), Word::fromWordIndex(0), Word::fromWordIndex(0)};
  // The 0 makes sentence 1 one label long; its second position is padding.
  std::vector<float> mask = {1, 1, 1, 0};
  Logits logits() { return Logits(c(g, {2, 2, 3}, z)); }
  Expr maskExpr() { return c(g, {2, 2, 1}, mask); }

  // -log p of word w at label position r.
  double nll(int r, int w) const {
    // The maximum is subtracted before exp to avoid overflow. It cancels out, since it is taken
    // from the label's score as well.
    double m = std::max({z[r * 3], z[r * 3 + 1], z[r * 3 + 2]});
    double s = 0;
    for(int j = 0; j < 3; ++j)
      s += std::exp(z[r * 3 + j] - m);
    return -(z[r * 3 + w] - m - std::log(s));
  }
  // Label smoothing: weight eps goes to the mean loss over all three words and the rest to the
  // label. With eps 0 this is plain cross-entropy. The mask is left to the caller.
  double ce(int r, float eps) const {
    double mean = (nll(r, 0) + nll(r, 1) + nll(r, 2)) / 3;
    return (1 - eps) * nll(r, labels[r].toWordIndex()) + eps * mean;
  }
  // Unlikelihood is -log(1 - p) for the label's probability p, so a confident wrong label costs
  // most. For r = 1 the scores are {-1, 0, 3} and the label is 2: p is about 0.936, giving about
  // 2.75, where cross-entropy would give about 0.07.
  double ul(int r) const { return -std::log(1 - std::exp(-nll(r, labels[r].toWordIndex()))); }
};

TEST(LabelwiseLoss, CrossEntropyWithSmoothingMaskAndWeights) {
  Scores s;
  auto result = CrossEntropyLoss({-3}, 0.1f, 1.f).apply(s.logits(), s.labels, s.maskExpr());
  // The position axis has extent 1, so a sentence's weight is broadcast over all its positions.
  Expr weights = c(s.g, {1, 2, 1}, {2.f, 0.5f});  // one per sentence
  Expr weighted = CrossEntropyLoss(0.f, 1.f).unreduced(s.logits(), s.labels, s.maskExpr(), weights);
  s.g->forward();
  auto loss = values(result.loss());
  ASSERT_EQ(loss.size(), 2u);
  for(int n = 0; n < 2; ++n) {
    double expected = 0;
    // Reducing axis -3 sums over positions, so one value per sentence remains; sentence 1 gets
    // only its first position.
    for(int t = 0; t < 2; ++t)
      expected += s.mask[t * 2 + n] * s.ce(t * 2 + n, 0.1f);
    EXPECT_NEAR(loss[n], expected, 1e-5) << n;
  }
  EXPECT_EQ(values(result.count()), (std::vector<float>{2, 1}));
  auto w = values(weighted);
  ASSERT_EQ(w.size(), 4u);
  // Even r is sentence 0 with weight 2, odd r is sentence 1 with weight 0.5, and r = 3 is masked
  // to 0.
  for(int r = 0; r < 4; ++r)
    EXPECT_NEAR(w[r], s.mask[r] * (r % 2 == 0 ? 2.f : 0.5f) * s.ce(r, 0.f), 1e-5) << r;
}

TEST(LabelwiseLoss, UnlikelihoodTrainsSentencesWithErrorsOnTheirErrors) {
  Scores s;
  // Here the label weights are flags: 1 marks a correct label, 0 an erroneous one.
  std::vector<float> allCorrect = {1, 1, 1, 1}, oneError = {1, 0, 1, 1};  // label 1: sentence 1, position 0
  SequenceUnlikelihoodLoss loss(0.f, 1.f);
  // Without flags the loss is ordinary cross-entropy, and flags that are all 1 must give the same.
  Expr plain = loss.unreduced(s.logits(), s.labels, s.maskExpr());
  Expr clean = loss.unreduced(s.logits(), s.labels, s.maskExpr(), c(s.g, {2, 2, 1}, allCorrect));
  Expr errors = loss.unreduced(s.logits(), s.labels, s.maskExpr(), c(s.g, {2, 2, 1}, oneError));
  s.g->forward();
  auto p = values(plain), k = values(clean), e = values(errors);
  for(int r = 0; r < 4; ++r) {
    EXPECT_NEAR(p[r], s.mask[r] * s.ce(r, 0.f), 1e-5);
    EXPECT_NEAR(k[r], p[r], 1e-6);
  }
  // Sentence 0 is clean; sentence 1 keeps only the unlikelihood of its erroneous label.
  EXPECT_NEAR(e[0], p[0], 1e-6);
  EXPECT_NEAR(e[2], p[2], 1e-6);
  EXPECT_NEAR(e[1], s.ul(1), 1e-5);
  // Label 3 is correct but belongs to the sentence with the error, so it adds no cross-entropy; it
  // is padding as well.
  EXPECT_EQ(e[3], 0.f);
  expectAbort([&] { loss.unreduced(s.logits(), s.labels, nullptr, c(s.g, {2, 2, 1}, oneError)); }, "mask is required");
}

TEST(LabelwiseLoss, RescorerWordScoresKeepEveryPosition) {
  Scores s;
  auto words = RescorerLoss(true).apply(s.logits(), s.labels, s.maskExpr());
  auto sentences = RescorerLoss(false).apply(s.logits(), s.labels, s.maskExpr());
  // Word scores are not summed, so all four positions remain, yet the count below is still given
  // per sentence.
  EXPECT_EQ(words.loss()->shape().elements(), 4);
  s.g->forward();
  EXPECT_EQ(values(words.count()), (std::vector<float>{2, 1}));
  auto w = values(words.loss()), total = values(sentences.loss());
  // Sentence 0 owns elements 0 and 2, because sentences alternate within each position.
  EXPECT_NEAR(total[0], w[0] + w[2], 1e-5);
  EXPECT_NEAR(total[1], w[1] + w[3], 1e-5);
  expectAbort([&] { RescorerLoss(true).apply(s.logits(), s.labels, nullptr); },
              "Word-level CE from rescorer must have mask");
}

}  // namespace
}  // namespace valtren
