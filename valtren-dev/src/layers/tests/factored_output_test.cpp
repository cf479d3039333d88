// The output layer over a factored vocabulary: one block of scores per factor group cut from one
// projection, the ways the lemma scores condition the other groups, their parameters, and the
// dropout of the gated block only in training.

#include "layers/generic.h"

#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;

// The hidden size must be a multiple of 8, the number of heads in the gated block, as the last
// test shows; 16 satisfies that. It also differs from the 8 units, so a weight in the wrong
// orientation has another shape.
constexpr int D = 16, Units = 8, Rows = 3;
// Group g owns the units from groupBegin[g] up to but not including groupBegin[g + 1]: four
// lemmas, then two groups of two. The last entry only closes the final group.
const int groupBegin[] = {0, 4, 6, 8};

// The extra text goes inside the option braces and so has to start with a comma.
std::shared_ptr<mlp::Output> factoredOutput(const Graph& graph, const std::string& extra = "") {
  // "dim" is the word count; the factored vocabulary has 8 units instead.
  return std::make_shared<mlp::Output>(
      graph, options("{prefix: out, dim: 36, vocab: '" + factoredVocabPath() + "'" + extra + "}"));
}

// Columns [begin, end) of a row-major {rows, width} matrix.
std::vector<float> columns(const std::vector<float>& m, int width, int begin, int end) {
  // With width 8 and columns 4 to 6, row 1 contributes elements 12 and 13.
  std::vector<float> out;
  for(std::size_t r = 0; r < m.size() / width; ++r)
    out.insert(out.end(), m.begin() + r * width + begin, m.begin() + r * width + end);
  return out;
}

// Reference for the lemma distribution: an ordinary softmax per row, or with hardMax a 1 at the
// largest score and 0 elsewhere.
std::vector<float> softmaxRows(const std::vector<float>& m, int width, bool hardMax) {
  std::vector<float> out(m.size());
  for(std::size_t r = 0; r < m.size() / width; ++r) {
    const float* row = m.data() + r * width;
    // Subtracting the row maximum leaves the result unchanged and keeps the largest exponent at 0,
    // so exp cannot overflow.
    float mx = *std::max_element(row, row + width);
    double z = 0;
    for(int j = 0; j < width; ++j)
      z += std::exp(row[j] - mx);
    for(int j = 0; j < width; ++j)
      out[r * width + j] = hardMax ? (row[j] == mx ? 1.f : 0.f) : static_cast<float>(std::exp(row[j] - mx) / z);
  }
  return out;
}

// The first vector is taken by value and returned, so the caller's copy is not changed. The second
// must be at least as long.
std::vector<float> add(std::vector<float> a, const std::vector<float>& b) {
  for(std::size_t i = 0; i < a.size(); ++i)
    a[i] += b[i];
  return a;
}

TEST(FactoredOutput, EachGroupScoresItsUnitsOfOneProjection) {
  struct Case {
    std::string name;
    std::string extra;
    bool legacy;
    std::map<std::string, Shape> expected;
  } cases[] = {
      {"transposed weight", "", false, {{"out_Wt", {Units, D}}, {"out_b", {1, Units}}}},
      {"legacy untransposed weight", "", true, {{"out_W", {D, Units}}, {"out_b", {1, Units}}}},
      {"no bias", ", output-omit-bias: true", false, {{"out_Wt", {Units, D}}}},
  };
  auto x = gaussian(Rows * D, 1), w = gaussian(Units * D, 2), b = gaussian(Units, 3);
  for(const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = newGraph(true);
    bool hasBias = c.expected.count("out_b") != 0;
    // The name registered beforehand decides the layout: if out_W exists the layer uses it as
    // {input, output} and creates no out_Wt. Both layouts hold 128 numbers, so the same data
    // serves for either, read differently; the reference product below transposes accordingly.
    param(graph, c.legacy ? "out_W" : "out_Wt", c.legacy ? Shape{D, Units} : Shape{Units, D}, w);
    // An unused out_b would still appear in the parameter map and break the comparison for the
    // case without bias.
    if(hasBias)
      param(graph, "out_b", {1, Units}, b);
    auto out = factoredOutput(graph, c.extra);
    Logits logits = out->applyAsLogits(constant(graph, {Rows, D}, x));
    ASSERT_EQ(logits.getNumFactorGroups(), 3u);
    EXPECT_EQ(logits.getFactoredVocab(), factoredVocab());
    // Reading a normalised group adds nodes to the graph, so it has to happen before the forward
    // pass that fills in their values.
    std::vector<Expr> normalised = {logits.getFactoredLogits(1), logits.getFactoredLogits(2)};
    graph->forward();
    EXPECT_EQ(parameterShapes(graph), c.expected);

    // One product over all 8 units is the reference, and each group must equal its slice of
    // columns.
    auto full = matmul(x, w, Rows, D, Units, !c.legacy, hasBias ? b : std::vector<float>());
    for(int g = 0; g < 3; ++g) {
      SCOPED_TRACE(g);
      int width = groupBegin[g + 1] - groupBegin[g];
      EXPECT_EQ(logits.getFactoredLogitsTensor(g)->shape(), Shape({Rows, width}));
      std::vector<float> got;
      logits.getFactoredLogitsTensor(g)->get(got);
      expectNear(got, columns(full, Units, groupBegin[g], groupBegin[g + 1]), 1e-4f);
    }
    // The factor groups are read shifted so that each row's best factor scores 0.
    for(int g = 1; g < 3; ++g) {
      // The list starts with group 1, hence the offset by one.
      auto shifted = values(normalised[g - 1]);
      auto raw = columns(full, Units, groupBegin[g], groupBegin[g + 1]);
      for(int r = 0; r < Rows; ++r) {
        // Both factor groups have two units, so row r sits at 2r and 2r + 1.
        float best = std::max(raw[2 * r], raw[2 * r + 1]);
        EXPECT_NEAR(shifted[2 * r], raw[2 * r] - best, 1e-4f);
        EXPECT_NEAR(shifted[2 * r + 1], raw[2 * r + 1] - best, 1e-4f);
        // The best score is subtracted from itself, so the result is exactly 0 and needs no
        // tolerance.
        EXPECT_EQ(std::max(shifted[2 * r], shifted[2 * r + 1]), 0.f);
      }
    }
  }
}

// Only the lemma group is restricted to the shortlist.
TEST(FactoredOutput, ShortlistRestrictsTheLemmas) {
  auto graph = newGraph(true);
  auto x = gaussian(Rows * D, 1), w = gaussian(Units * D, 2), b = gaussian(Units, 3);
  param(graph, "out_Wt", {Units, D}, w);
  param(graph, "out_b", {1, Units}, b);
  auto out = factoredOutput(graph);
  // The ids count within the lemma group. Two of four lemmas remain, while the casing group keeps
  // both of its units.
  out->setShortlist(std::make_shared<data::Shortlist>(std::vector<IndexType>{1, 3}));
  Logits logits = out->applyAsLogits(constant(graph, {Rows, D}, x));
  graph->forward();
  // The reference is computed without a shortlist: shortening must only select scores, not change
  // them.
  auto full = matmul(x, w, Rows, D, Units, true, b);
  std::vector<float> lemmas, casing;
  logits.getFactoredLogitsTensor(0)->get(lemmas);
  logits.getFactoredLogitsTensor(1)->get(casing);
  std::vector<float> expected;
  for(int r = 0; r < Rows; ++r)
    for(int id : {1, 3})
      expected.push_back(full[r * Units + id]);
  expectNear(lemmas, expected, 1e-4f);
  expectNear(casing, columns(full, Units, 4, 6), 1e-4f);
}

// Factor groups 1 and 2 each get a block of their own: three square attention weights, two layer
// normalisations, and a feed-forward part that widens 16 to 32 and returns to 16. Group 0, the
// lemmas, has none. That makes 11 parameters per group, 24 with the output weight and bias.
std::map<std::string, Shape> gatedBlockParameters() {
  std::map<std::string, Shape> p = {{"out_Wt", {Units, D}}, {"out_b", {1, Units}}};
  for(std::string g : {"1", "2"}) {
    std::string name = "out_factor" + g;
    for(std::string w : {"_Wq", "_Wk", "_Wv"})
      p[name + w] = {D, D};
    for(std::string ln : {"_att", "_ffn"}) {
      p[name + ln + "_ln_scale"] = {1, D};
      p[name + ln + "_ln_bias"] = {1, D};
    }
    p[name + "_ffn_W1"] = {D, 2 * D};
    p[name + "_ffn_b1"] = {1, 2 * D};
    p[name + "_ffn_W2"] = {2 * D, D};
    p[name + "_ffn_b2"] = {1, D};
  }
  return p;
}

TEST(FactoredOutput, LemmaConditioningParameters) {
  std::map<std::string, Shape> base = {{"out_Wt", {Units, D}}, {"out_b", {1, Units}}};
  // Adds the shared output weight and bias to those of one mode.
  auto with = [&](std::map<std::string, Shape> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // The sign of lemma-dim-emb selects the method. -1 adds a matrix per factor group of {units,
  // lemmas}; -2 and -3 create the same gated blocks; a positive number is the size of a lemma
  // embedding. For an odd number the size is one less, so 9 creates the same shapes as 8. A size
  // other than the hidden 16 also needs out_lemmaWt to project back to it.
  struct Case {
    int mode;
    std::map<std::string, Shape> expected;
  } cases[] = {
      {-1, with({{"out_lemmaBt_1", {2, 4}}, {"out_lemmaBt_2", {2, 4}}})},
      {-2, gatedBlockParameters()},
      {-3, gatedBlockParameters()},
      {8, with({{"out_lemmaEt", {8, 4}}, {"out_lemmaWt", {D, 8}}})},
      {9, with({{"out_lemmaEt", {8, 4}}, {"out_lemmaWt", {D, 8}}})},  // odd: hard-max, one row fewer
      {D, with({{"out_lemmaEt", {D, 4}}})},                            // the hidden size needs no projection
      {D + 1, with({{"out_lemmaEt", {D, 4}}})},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto graph = newGraph(true);
    auto out = factoredOutput(graph, ", lemma-dim-emb: " + std::to_string(c.mode));
    Logits logits = out->applyAsLogits(constant(graph, {Rows, D}, gaussian(Rows * D, 1)));
    ASSERT_EQ(logits.getNumFactorGroups(), 3u);
    graph->forward();
    EXPECT_EQ(parameterShapes(graph), c.expected);
    for(int g = 0; g < 3; ++g) {
      std::vector<float> got;
      logits.getFactoredLogitsTensor(g)->get(got);
      // Conditioning must not change the block sizes: 12 scores for the lemmas and 6 for each
      // factor group.
      EXPECT_EQ(got.size(), static_cast<std::size_t>(Rows * (groupBegin[g + 1] - groupBegin[g])));
      for(float v : got)
        EXPECT_TRUE(std::isfinite(v));
    }
  }
}

// The lemma distribution of group 0 either adds a bias per lemma to the other groups (-1) or is
// re-embedded and added to their input (a positive size, hard-max when odd).
TEST(FactoredOutput, LemmaDistributionConditionsTheOtherGroups) {
  auto x = gaussian(Rows * D, 1), w = gaussian(Units * D, 2), b = gaussian(Units, 3);
  auto lemmaEt = gaussian(D * 4, 4), lemmaBt1 = gaussian(2 * 4, 5), lemmaBt2 = gaussian(2 * 4, 6);
  // The lemma scores come from the unchanged input, since the other groups are conditioned on
  // them.
  auto lemmaScores = columns(matmul(x, w, Rows, D, Units, true, b), Units, 0, 4);
  // Indexed by group. Slot 0 stays empty because the lemma group gets no bias from itself.
  const std::vector<float> lemmaBt[] = {{}, lemmaBt1, lemmaBt2};
  for(int mode : {-1, D, D + 1}) {
    SCOPED_TRACE(mode);
    auto graph = newGraph(true);
    param(graph, "out_Wt", {Units, D}, w);
    param(graph, "out_b", {1, Units}, b);
    // All lemma parameters are registered in each mode, whether or not that mode reads them. This
    // is harmless here, as only scores are compared.
    param(graph, "out_lemmaEt", {D, 4}, lemmaEt);
    param(graph, "out_lemmaBt_1", {2, 4}, lemmaBt1);
    param(graph, "out_lemmaBt_2", {2, 4}, lemmaBt2);
    Logits logits = factoredOutput(graph, ", lemma-dim-emb: " + std::to_string(mode))
                        ->applyAsLogits(constant(graph, {Rows, D}, x));
    graph->forward();

    // Size 17 is odd, so the best lemma alone is used; 16 and -1 use the soft distribution.
    auto p = softmaxRows(lemmaScores, 4, mode == D + 1);
    // lemmaEt has one column per lemma, so the transposed product turns each row of 4
    // probabilities into a vector of 16 that can be added to the input.
    auto input = mode == -1 ? x : add(x, matmul(p, lemmaEt, Rows, 4, D, true));
    // The conditioned input goes through the same output weight and bias as the lemmas did; only
    // the input differs.
    auto projected = matmul(input, w, Rows, D, Units, true, b);
    for(int g = 0; g < 3; ++g) {
      SCOPED_TRACE(g);
      std::vector<float> expected = g == 0 ? lemmaScores : columns(projected, Units, groupBegin[g], groupBegin[g + 1]);
      // In mode -1 the input is untouched, and the expected lemma bias, probabilities times the
      // {2, 4} matrix, is added to the finished scores.
      if(mode == -1 && g > 0)
        expected = add(expected, matmul(p, lemmaBt[g], Rows, 4, 2, true));
      std::vector<float> got;
      logits.getFactoredLogitsTensor(g)->get(got);
      expectNear(got, expected, 1e-4f);
    }
  }
}

// The gated block's feed-forward dropout exists in training graphs only: one mask per factor group.
TEST(FactoredOutput, GatedBlockDropsOutOnlyInTraining) {
  for(int mode : {-2, -3}) {
    SCOPED_TRACE(mode);
    // Indexed by the inference flag: slot 1 for inference, slot 0 for training.
    std::size_t products[2];
    for(bool inference : {true, false}) {
      auto graph = newGraph(inference);
      factoredOutput(graph, ", lemma-dim-emb: " + std::to_string(mode))
          ->applyAsLogits(constant(graph, {Rows, D}, gaussian(Rows * D, 1)));
      products[inference] = countNodes(graph, "*");
    }
    // The counts are compared with each other because only the difference is due to dropout: one
    // product each for groups 1 and 2.
    EXPECT_EQ(products[false], products[true] + 2);
  }
}

TEST(FactoredOutput, RefusedConfigurations) {
  {
    auto graph = newGraph(true);
    auto out = factoredOutput(graph, ", lemma-dim-emb: -1");
    // Setting the shortlist is accepted; the conflict shows when the layer is applied. The bias
    // matrix has a column for each of the 4 lemmas, but the shortlist leaves scores for only 2.
    out->setShortlist(std::make_shared<data::Shortlist>(std::vector<IndexType>{0, 1}));
    expectAbort([&] { out->applyAsLogits(constant(graph, {Rows, D}, gaussian(Rows * D, 1))); },
                "Lemma-dependent bias with short list is not yet implemented");
  }
  {
    auto graph = newGraph(true);
    auto out = factoredOutput(graph, ", lemma-dim-emb: -2");
    // An input of width 12 cannot be split evenly over 8 heads, so the gated block refuses it; the
    // width of 16 used elsewhere gives 2 per head.
    expectAbort([&] { out->applyAsLogits(constant(graph, {1, 12}, gaussian(12, 1))); },
                "inputDim (12) must be multiple of number of heads (8)");
  }
}

}  // namespace
}  // namespace valtren
