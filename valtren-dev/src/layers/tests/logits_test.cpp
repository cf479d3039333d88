// Output scores per factor group: reading them out, the normalisation of factored decoding, the
// re-ordering for the beam, and losses against label words.

#include "layers/generic.h"

#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;

// Ids are taken as raw word indices with no vocabulary lookup, so the tests with a factored
// vocabulary build their labels with factoredWords instead.
Words words(const std::vector<std::uint32_t>& ids) {
  Words w;
  for(auto id : ids)
    w.push_back(Word::fromWordIndex(id));
  return w;
}

TEST(Logits, OneExpressionIsReadBackUnchanged) {
  auto graph = newGraph(true);
  Expr x = constant(graph, {2, 5}, gaussian(10, 1));
  Logits logits(x);
  // Counted after the Logits object exists, so the later comparison covers the two reads alone:
  // each must hand back x itself and add no node to the graph.
  std::size_t before = graph->nodeCount();
  EXPECT_EQ(logits.getLogits(), x);
  EXPECT_EQ(logits.getFactoredLogits(0), x);
  EXPECT_EQ(graph->nodeCount(), before);
  EXPECT_EQ(logits.getNumFactorGroups(), 1u);
  EXPECT_EQ(logits.graph(), graph);
}

// Factor group g > 0 is shifted so that every row's best score is 0.
TEST(Logits, LaterGroupsAreNormalisedToTheirMaximum) {
  auto graph = newGraph(true);
  // Two rows of three scores. Row 0 has maximum 4, so {1, 4, 2} becomes {-3, 0, -2}; row 1 has
  // maximum -1, so {-3, -1, -2} becomes {-2, 0, -1}. The all-negative row shows that the maximum
  // is subtracted even when that raises the scores.
  std::vector<float> factor = {1.f, 4.f, 2.f, -3.f, -1.f, -2.f};
  std::vector<std::shared_ptr<RationalLoss>> groups = {
      std::make_shared<RationalLoss>(constant(graph, {2, 4}, gaussian(8, 1)), nullptr),
      std::make_shared<RationalLoss>(constant(graph, {2, 3}, factor), nullptr)};
  // No vocabulary is given. Group 1 can be normalised from its own scores, while reading group 0
  // must abort once there is more than one group.
  Logits logits(std::move(groups), nullptr);
  Expr normalised = logits.getFactoredLogits(1);
  graph->forward();
  EXPECT_EQ(values(normalised), (std::vector<float>{-3.f, 0.f, -2.f, -2.f, 0.f, -1.f}));
  // The lemma group needs the vocabulary that tells which lemmas carry which groups.
  expectAbort([&] { logits.getFactoredLogits(0); }, "Factors without factor mappings??");
  expectAbort([&] { logits.getLogits(); }, "Factors without factor mappings??");
  // Group numbers start at 0, so 2 is the first one past the end here.
  expectAbort([&] { logits.getFactoredLogits(2); }, "Factor group 2 does not exist in logits of 2 group(s)");
}

// Scores {beam 2, time 1, batch 2, V 3}: rows are numbered beam entry by beam entry.
TEST(Logits, HypothesisRowsAreReorderedForTheBeam) {
  auto graph = newGraph(true);
  std::vector<float> v(12);
  for(int i = 0; i < 12; ++i)
    v[i] = float(i);
  Logits logits(constant(graph, {2, 1, 2, 3}, v));
  // The four indices fill beam 2 times batch 2 in the same row order as the input. Each names a
  // source row of three scores: row 3 gives 9, 10, 11, row 0 gives 0, 1, 2, and row 1 is taken
  // twice, because two hypotheses may continue the same one.
  Expr sel = logits.getFactoredLogits(0, nullptr, {3, 0, 1, 1}, 2);
  EXPECT_EQ(sel->shape(), Shape({2, 1, 2, 3}));
  graph->forward();
  EXPECT_EQ(values(sel), (std::vector<float>{9, 10, 11, 0, 1, 2, 3, 4, 5, 3, 4, 5}));

  // The same twelve scores laid out with two time steps. Selecting hypotheses expects a single
  // step, so this shape must abort and not mix steps with beam entries.
  Logits steps(constant(graph, {2, 2, 1, 3}, v));
  expectAbort([&] { steps.getFactoredLogits(0, nullptr, {0, 1}, 2); }, "unexpected time extent for RNN state");
  expectAbort([&] { logits.getFactoredLogits(0, nullptr, {0, 1}, 0); }, "Selecting 2 hypotheses needs a beam size");
}

TEST(Logits, LossAgainstLabels) {
  auto graph = newGraph(false);
  auto scores = gaussian(4 * 6, 3);
  Expr x = constant(graph, {4, 6}, scores);
  Logits logits(x);
  Expr loss = logits.applyLossFunction(words({5, 0, 2, 2}),
                                       [](Expr l, Expr idx) { return cross_entropy(l, idx); });
  graph->forward();
  auto got = values(loss);
  const std::uint32_t labels[] = {5, 0, 2, 2};
  ASSERT_EQ(got.size(), 4u);
  for(int r = 0; r < 4; ++r) {
    // Cross-entropy is log(sum of exp(score)) minus the label's score. Taking the row maximum m
    // out first keeps every exponent at or below 0, so exp cannot overflow; m is added back
    // outside the logarithm.
    float m = *std::max_element(scores.begin() + r * 6, scores.begin() + r * 6 + 6);
    double z = 0;
    for(int j = 0; j < 6; ++j)
      z += std::exp(scores[r * 6 + j] - m);
    EXPECT_NEAR(got[r], m + std::log(z) - scores[r * 6 + labels[r]], 1e-5) << r;
  }

  // The check multiplies the number of labels by the vocabulary size: 5 labels times 7 words is
  // 35, but the scores have 2 * 3 * 7 = 42 elements. Six labels would fit.
  Logits wide(constant(graph, {2, 3, 7}, gaussian(42, 4)));
  expectAbort([&] { wide.applyLossFunction(words({0, 1, 2, 3, 4}), [](Expr l, Expr) { return l; }); },
              "Labels not matching logits shape (35 != 42, " + Shape({2, 3, 7}).toString() + ")??");
}

TEST(Logits, TransformsApplyPerGroup) {
  auto graph = newGraph(true);
  Expr a = constant(graph, {1, 2}, {1.f, 2.f});
  Expr b = constant(graph, {1, 2}, {3.f, 4.f});
  std::vector<std::shared_ptr<RationalLoss>> groups = {std::make_shared<RationalLoss>(a, nullptr),
                                                       std::make_shared<RationalLoss>(b, nullptr)};
  Logits logits(std::move(groups), nullptr);
  Logits doubled = logits.applyUnaryFunction([](Expr e) { return e * 2.f; });
  // With two functions, the first is applied to group 0 and the second to the group after it, so
  // the lemma scores are tripled and the factor scores negated.
  Logits mixed = logits.applyUnaryFunctions([](Expr e) { return e * 3.f; }, [](Expr e) { return -e; });
  ASSERT_EQ(doubled.getNumFactorGroups(), 2u);
  ASSERT_EQ(mixed.getNumFactorGroups(), 2u);
  graph->forward();
  auto tensorValues = [](Tensor t) {
    std::vector<float> v;
    t->get(v);
    return v;
  };
  // The tensor accessor returns the stored scores as they are. It needs no vocabulary for group 0,
  // and group 1 stays {6, 8}, where getFactoredLogits(1) would shift it to {-2, 0}. The values
  // exist only after the forward pass.
  EXPECT_EQ(tensorValues(doubled.getFactoredLogitsTensor(0)), (std::vector<float>{2.f, 4.f}));
  EXPECT_EQ(tensorValues(doubled.getFactoredLogitsTensor(1)), (std::vector<float>{6.f, 8.f}));
  EXPECT_EQ(tensorValues(mixed.getFactoredLogitsTensor(0)), (std::vector<float>{3.f, 6.f}));
  EXPECT_EQ(tensorValues(mixed.getFactoredLogitsTensor(1)), (std::vector<float>{-3.f, -4.f}));
}

TEST(Logits, LabelsOfAnOrdinaryVocabulary) {
  auto graph = newGraph(true);
  Logits logits(constant(graph, {1, 3}, {0, 0, 0}));
  // With a single group the word ids serve directly as indices, and the mask list stays empty
  // because no word can lack its only group.
  auto labels = logits.factorizeWords(words({2, 0, 1}));
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].indices, (std::vector<IndexType>{2, 0, 1}));
  EXPECT_TRUE(labels[0].masks.empty());

  // Codes from 2^64 - 3 up mark a factor without a value.
  Logits::GroupLabels group;
  // The second value, 2^64 - 4, is the largest code that still counts as a real factor: it keeps
  // mask 1 and is narrowed to IndexType. The next two are markers, stored as index 0 with mask 0,
  // so the index stays usable for a lookup and the mask cancels its result.
  for(std::uint64_t f : {std::uint64_t(4), ~std::uint64_t(0) - 3, ~std::uint64_t(0) - 2, ~std::uint64_t(0) - 1})
    group.push_back(f);
  EXPECT_EQ(group.indices, (std::vector<IndexType>{4, static_cast<IndexType>(~std::uint64_t(0) - 3), 0, 0}));
  EXPECT_EQ(group.masks, (std::vector<float>{1.f, 1.f, 0.f, 0.f}));
}

TEST(Logits, EmptyLogitsAreRefused) {
  Logits empty;
  EXPECT_TRUE(empty.empty());
  expectAbort([&] { empty.graph(); }, "Empty logits object??");
  expectAbort([&] { empty.getLogits(); }, "Attempted to read out logits on empty Logits object");
  expectAbort([&] { empty.getFactoredLogits(0); }, "Attempted to read out logits on empty Logits object");
  expectAbort([&] { empty.getFactoredLogitsTensor(0); }, "Attempted to read out logits on empty Logits object");

  auto graph = newGraph(true);
  std::vector<std::shared_ptr<RationalLoss>> groups = {
      std::make_shared<RationalLoss>(constant(graph, {1, 2}, {1, 2}), nullptr), nullptr};
  // A null group is accepted at construction and keeps its number. The abort comes when the group
  // is used, either by reading it or by a transform that visits all groups.
  Logits withEmptyGroup(std::move(groups), nullptr);
  expectAbort([&] { withEmptyGroup.getFactoredLogits(1); }, "Factor group 1 has no logits (the group has no members)");
  expectAbort([&] { withEmptyGroup.applyUnaryFunction([](Expr e) { return e; }); },
              "Factor group 1 has no logits (the group has no members)");
}

// ---- with a factored vocabulary ------------------------------------------------------------------

std::vector<std::shared_ptr<RationalLoss>> groupsOf(const std::vector<Expr>& scores) {
  // The position in the list is the group number, so callers pass lemma scores first and then the
  // factor groups in vocabulary order. Counts are null because these tests use only the scores.
  std::vector<std::shared_ptr<RationalLoss>> groups;
  for(const auto& e : scores)
    groups.push_back(std::make_shared<RationalLoss>(e, nullptr));
  return groups;
}

float rowMax(const std::vector<float>& v, int row, int width) {
  // Needs a width of at least 1: for an empty range max_element returns the end, which must not be
  // dereferenced.
  return *std::max_element(v.begin() + row * width, v.begin() + (row + 1) * width);
}

TEST(FactoredLogits, GroupPresencePerLemma) {
  auto graph = newGraph(true);
  // The scores are zero because presence depends on the vocabulary alone; only the widths 4, 2 and
  // 2 have to match its groups.
  Logits logits(groupsOf({constant(graph, {1, 4}, {0, 0, 0, 0}), constant(graph, {1, 2}, {0, 0}),
                          constant(graph, {1, 2}, {0, 0})}),
                factoredVocab());
  struct Case {
    std::size_t group;
    std::vector<IndexType> indices;
    // One entry per lemma, or per shortlist entry in shortlist order. For group 1 the shortlist
    // {3, 1} asks about <unk> and then dog, giving {0, 1}.
    std::vector<float> expected;
  } cases[] = {
      {1, {}, {1, 1, 0, 0}},
      {2, {}, {1, 0, 0, 0}},
      {1, {3, 1}, {0, 1}},
      {2, {0, 1}, {1, 0}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(logits.groupPresenceMask(c.group, c.indices), c.expected);
  }
  // Units from 4 on are factors, so 4 is the first id outside the lemma range.
  expectAbort([&] { logits.groupPresenceMask(1, {0, 4}); },
              "Shortlist word id 4 is not a lemma of the factored vocabulary (4 lemmas)");
  expectAbort([&] { logits.getLogits(); }, "getLogits() no longer supported for actual factored vocab");
}

// A lemma gains the best score of each group it carries, nothing for the others; with a shortlist
// the lemma scores cover the shortlisted lemmas only.
TEST(FactoredLogits, LemmaScoresGainTheBestFactorScores) {
  // Indexed by group number and then lemma. Entry 0 is empty because the lemma group itself needs
  // no mask.
  const std::vector<float> presence[3] = {{}, {1, 1, 0, 0}, {1, 0, 0, 0}};
  struct Case {
    std::string name;
    std::vector<IndexType> shortlist;
  } cases[] = {{"all lemmas", {}}, {"shortlisted lemmas", {1, 3, 0}}};
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = newGraph(true);
    int n = c.shortlist.empty() ? 4 : static_cast<int>(c.shortlist.size());
    auto lemmas = gaussian(2 * n, 1), casing = gaussian(4, 2), boundary = gaussian(4, 3);
    Logits logits(groupsOf({constant(graph, {2, n}, lemmas), constant(graph, {2, 2}, casing),
                            constant(graph, {2, 2}, boundary)}),
                  factoredVocab());
    auto shortlist = c.shortlist.empty() ? nullptr : std::make_shared<data::Shortlist>(c.shortlist);
    Expr sel = logits.getFactoredLogits(0, shortlist);
    graph->forward();
    std::vector<float> expected(lemmas);
    for(int r = 0; r < 2; ++r)
      for(int i = 0; i < n; ++i) {
        // With a shortlist, column i belongs to lemma shortlist[i], not to lemma i. For {1, 3, 0},
        // column 0 (dog) gains the casing maximum, column 1 (<unk>) gains nothing and column 2
        // (the) gains both maxima.
        std::size_t lemma = c.shortlist.empty() ? i : c.shortlist[i];
        expected[r * n + i] += rowMax(casing, r, 2) * presence[1][lemma] + rowMax(boundary, r, 2) * presence[2][lemma];
      }
    expectNear(values(sel), expected, 1e-6f);
  }
}

// Each group is scored against the word's factor in that group; a group the word's lemma lacks
// contributes nothing.
TEST(FactoredLogits, LabelsAndLossPerGroup) {
  auto graph = newGraph(false);
  Words labels = factoredWords({"the|ci|wb", "dog|cn", "</s>"});
  // The outer index is the group, the inner one the label. Indices count from the start of their
  // group, so |cn, unit 5 in a group starting at 4, becomes 1. A factor the word lacks gets index
  // 0 here and 0 in the masks below.
  const std::vector<std::vector<IndexType>> indices = {{0, 1, 2}, {0, 1, 0}, {0, 0, 0}};
  const std::vector<std::vector<float>> masks = {{1, 1, 1}, {1, 1, 0}, {1, 0, 0}};
  const int widths[] = {4, 2, 2};
  std::vector<std::vector<float>> scores;
  std::vector<Expr> exprs;
  for(int g = 0; g < 3; ++g) {
    scores.push_back(gaussian(3 * widths[g], 10 + g));
    exprs.push_back(constant(graph, {3, widths[g]}, scores.back()));
  }
  Logits logits(groupsOf(exprs), factoredVocab());

  auto groups = logits.factorizeWords(labels);
  ASSERT_EQ(groups.size(), 3u);
  for(std::size_t g = 0; g < 3; ++g) {
    EXPECT_EQ(groups[g].indices, indices[g]) << g;
    EXPECT_EQ(groups[g].masks, masks[g]) << g;
  }

  Expr loss = logits.applyLossFunction(labels, [](Expr l, Expr idx) { return cross_entropy(l, idx); });
  graph->forward();
  std::vector<float> expected(3, 0.f);
  for(int g = 0; g < 3; ++g)
    for(int r = 0; r < 3; ++r) {
      const float* row = scores[g].data() + r * widths[g];
      float m = rowMax(scores[g], r, widths[g]);
      double z = 0;
      for(int j = 0; j < widths[g]; ++j)
        z += std::exp(row[j] - m);
      // The mask decides which groups count for a label: the first sums three losses, "dog|cn"
      // leaves out word boundary, and </s> has its lemma loss only.
      expected[r] += masks[g][r] * static_cast<float>(m + std::log(z) - row[indices[g][r]]);
    }
  expectNear(values(loss), expected, 1e-5f);
}

}  // namespace
}  // namespace valtren
