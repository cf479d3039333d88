#include "graph/node_operators_step.h"

#include "graph/expression_operators.h"
#include "tensors/cpu/packed_weights.h"

#include "node_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace valtren {
namespace {

using nodetest::floats;
using nodetest::uniform;
using nodetest::values;

Expr param(const nodetest::Graph& g, const std::string& name, const Shape& shape, unsigned seed) {
  return g->param(name, shape, inits::fromVector(uniform(shape.elements(), -0.5f, 0.5f, seed)));
}

// The same floats to the bit, NaN or not.
void expectSameBits(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << what;
}

struct AttentionCase {
  int beam, batch, heads, depth, positions;
  bool mask, pickRows;
};

// The block's one node gives the bits of the nodes it stands for: the query's product split into
// heads, the attention's weights and their product with the values, the heads merged back, the
// output's product and the normalised sum with the input, over awkward widths and counts, keys
// of each sentence repeated over the beam or picked by rows, with and without a mask.
TEST(StepNodes, AttentionBlockGivesTheBitsOfItsNodes) {
  const AttentionCase cases[] = {
      {1, 1, 4, 32, 1, false, false}, {1, 1, 4, 32, 18, true, false}, {3, 2, 2, 5, 7, true, false},
      {4, 1, 1, 20, 33, false, false}, {2, 3, 3, 4, 9, true, true},   {1, 2, 4, 8, 5, false, true},
  };
  unsigned seed = 1;
  for(const auto& c : cases) {
    const std::string what = "beam " + std::to_string(c.beam) + ", batch " + std::to_string(c.batch) + ", heads "
                             + std::to_string(c.heads) + ", positions " + std::to_string(c.positions);
    auto g = testing::newGraph(true);
    const int width = c.heads * c.depth, rows = c.beam * c.batch;
    // Picked rows read the stored sentences in another order, one of them twice.
    std::vector<std::uint32_t> picked;
    for(int b = 0; b < c.batch; ++b)
      picked.push_back(static_cast<std::uint32_t>((b + 1) % (c.batch + 1)));
    const int stored = c.pickRows ? c.batch + 1 : c.batch;
    auto x = floats(g, {c.beam, c.batch, 1, width}, uniform(rows * width, -1.f, 1.f, seed++));
    auto keys = floats(g, {stored, c.heads, c.positions, c.depth},
                       uniform(stored * c.heads * c.positions * c.depth, -1.f, 1.f, seed++));
    auto vals = floats(g, {stored, c.heads, c.positions, c.depth},
                       uniform(stored * c.heads * c.positions * c.depth, -1.f, 1.f, seed++));
    Expr mask;
    if(c.mask) {
      // Additive, one row per query: some positions hidden from some rows.
      std::vector<float> m(rows * c.positions, 0.f);
      for(int r = 0; r < rows; r += 2)
        m[r * c.positions + r % c.positions] = -1e8f;
      mask = floats(g, {rows, 1, 1, c.positions}, m);
    }
    auto Wq = param(g, "Wq", {width, width}, seed++), bq = param(g, "bq", {1, width}, seed++);
    auto Wo = param(g, "Wo", {width, width}, seed++), bo = param(g, "bo", {1, width}, seed++);
    auto gamma = param(g, "gamma", {1, width}, seed++), beta = param(g, "beta", {1, width}, seed++);
    const float scale = 1.f / std::sqrt(static_cast<float>(c.depth));
    const std::vector<std::uint32_t>* rowsOfKeys = c.pickRows ? &picked : nullptr;

    Expr block = attentionStep(x, Wq, bq, keys, vals, mask, c.heads, scale, Wo, bo, gamma, beta, 1e-6f, rowsOfKeys);
    if(!cpu::packedProdServes(rows, width, width)) {
      EXPECT_FALSE(block) << what;
      continue;
    }
    ASSERT_TRUE(block) << what;
    EXPECT_EQ(block->type(), "attention_step") << what;
    Expr qh = reshape(affine(x, Wq, bq), {rows, c.heads, 1, c.depth});
    Expr weights = attentionWeights(qh, keys, mask, scale, rowsOfKeys);
    Expr context = rowsOfKeys ? bdot(weights, vals, *rowsOfKeys) : bdot(weights, vals);
    Expr nodes = layerNormOfSum(affine(reshape(context, x->shape()), Wo, bo), x, gamma, beta, 1e-6f);
    g->forward();
    EXPECT_EQ(block->shape(), x->shape()) << what;
    expectSameBits(values(block), values(nodes), what);
  }
}

// A step's keys appended in one node are those of the product split into heads and appended to
// the rows of the history it picks: a beam reordered, a row repeated, histories of 1 and 9.
TEST(StepNodes, AppendedProjectionGivesTheBitsOfItsNodes) {
  struct Case {
    int stored, heads, depth, earlier;
    std::vector<std::uint32_t> rows;
  } cases[] = {{1, 4, 32, 1, {0}}, {4, 2, 5, 9, {3, 0, 0, 2}}, {3, 3, 4, 2, {1, 2}}};
  unsigned seed = 70;
  for(const auto& c : cases) {
    auto g = testing::newGraph(true);
    const int width = c.heads * c.depth, rows = static_cast<int>(c.rows.size());
    auto history = floats(g, {c.stored, c.heads, c.earlier, c.depth},
                          uniform(c.stored * c.heads * c.earlier * c.depth, -1.f, 1.f, seed++));
    auto x = floats(g, {rows, 1, 1, width}, uniform(rows * width, -1.f, 1.f, seed++));
    auto W = param(g, "W", {width, width}, seed++), b = param(g, "b", {1, width}, seed++);
    Expr block = appendProjected(history, c.rows, nullptr, x, W, b, c.heads);
    if(!cpu::packedProdServes(rows, width, width)) {
      EXPECT_FALSE(block);
      continue;
    }
    ASSERT_TRUE(block);
    EXPECT_EQ(block->shape(), Shape({rows, c.heads, c.earlier + 1, c.depth}));
    Expr nodes = rowsAppend(history, c.rows, reshape(affine(x, W, b), {rows, c.heads, 1, c.depth}));
    g->forward();
    expectSameBits(values(block), values(nodes), "history of " + std::to_string(c.earlier));
  }
  auto g = testing::newGraph(true);
  auto history = floats(g, {2, 2, 3, 4}, std::vector<float>(48, 1.f));
  auto x = floats(g, {1, 1, 1, 8}, std::vector<float>(8, 1.f));
  auto W = param(g, "W", {8, 8}, 1), b = param(g, "b", {1, 8}, 2);
  nodetest::expectAbort([&] { appendProjected(history, {2}, nullptr, x, W, b, 2); },
                        "Row index 2 is out of range for a history of 2 rows");
  EXPECT_FALSE(appendProjected(history, {0, 1}, nullptr, x, W, b, 2));  // a row of x for each row
  EXPECT_FALSE(appendProjected(history, {0}, nullptr, x, W, b, 4));     // the history's heads
}

struct FilterCase {
  int rows, width, inner;
};

TEST(StepNodes, FilterBlockGivesTheBitsOfItsNodes) {
  // The last one's intermediates are too large for the memory a thread keeps for them.
  const FilterCase cases[] = {{1, 128, 512}, {5, 20, 36}, {37, 7, 12}, {2, 1, 4}, {600, 16, 100}};
  unsigned seed = 40;
  for(const auto& c : cases) {
    const std::string what = std::to_string(c.rows) + " rows of " + std::to_string(c.width);
    auto g = testing::newGraph(true);
    auto x = floats(g, {1, c.rows, c.width}, uniform(c.rows * c.width, -1.f, 1.f, seed++));
    auto W1 = param(g, "W1", {c.width, c.inner}, seed++), b1 = param(g, "b1", {1, c.inner}, seed++);
    auto W2 = param(g, "W2", {c.inner, c.width}, seed++), b2 = param(g, "b2", {1, c.width}, seed++);
    auto gamma = param(g, "gamma", {1, c.width}, seed++), beta = param(g, "beta", {1, c.width}, seed++);
    Expr block = filterStep(x, W1, b1, W2, b2, gamma, beta, 1e-6f);
    if(!cpu::packedProdServes(c.rows, c.width, c.inner) || !cpu::packedProdServes(c.rows, c.inner, c.width)) {
      EXPECT_FALSE(block) << what;
      continue;
    }
    ASSERT_TRUE(block) << what;
    EXPECT_EQ(block->type(), "filter_step") << what;
    Expr nodes = layerNormOfSum(affine(affineRelu(x, W1, b1), W2, b2), x, gamma, beta, 1e-6f);
    g->forward();
    expectSameBits(values(block), values(nodes), what);
  }
}

// Where the graph would build the block's products or sums otherwise, no node stands for them.
TEST(StepNodes, BlocksTakeOnlyWhatTheirNodesWouldComputeAlike) {
  struct Case {
    const char* what;
    bool inference;
    int steps, heads;
    bool constantWeights, wideMask, oddInner;
    bool attentionFits, filterFits;
  } cases[] = {
      {"training graph", false, 1, 2, false, false, false, false, false},
      {"several query steps", true, 3, 2, false, false, false, false, true},
      {"width not split by the heads", true, 1, 3, false, false, false, false, true},
      {"weights that are no parameter", true, 1, 2, true, false, false, false, false},
      {"a mask wider than the scores", true, 1, 2, false, true, false, false, true},
      {"filter columns not in fours", true, 1, 2, false, false, true, true, false},
  };
  for(const auto& c : cases) {
    auto g = testing::newGraph(c.inference);
    const int width = 8, positions = 5, depth = width / 2, inner = c.oddInner ? 10 : 12;
    auto x = floats(g, {1, 1, c.steps, width}, uniform(c.steps * width, -1.f, 1.f, 3));
    auto keys = floats(g, {1, 2, positions, depth}, uniform(2 * positions * depth, -1.f, 1.f, 4));
    auto W = c.constantWeights ? floats(g, {width, width}, uniform(width * width, -1.f, 1.f, 5))
                               : param(g, "W", {width, width}, 5);
    auto b = param(g, "b", {1, width}, 6), gamma = param(g, "gamma", {1, width}, 7);
    auto beta = param(g, "beta", {1, width}, 8);
    Expr mask = c.wideMask ? floats(g, {2, 1, 1, positions}, std::vector<float>(2 * positions, 0.f)) : nullptr;
    Expr attention = attentionStep(x, W, b, keys, keys, mask, c.heads, 0.5f, W, b, gamma, beta, 1e-6f);
    auto W1 = param(g, "W1", {width, inner}, 9), b1 = param(g, "b1", {1, inner}, 10);
    auto W2 = c.constantWeights ? floats(g, {inner, width}, uniform(inner * width, -1.f, 1.f, 11))
                                : param(g, "W2", {inner, width}, 11);
    Expr filter = filterStep(x, W1, b1, W2, b, gamma, beta, 1e-6f);
    EXPECT_EQ(static_cast<bool>(attention), c.attentionFits) << c.what;
    EXPECT_EQ(static_cast<bool>(filter), c.filterFits) << c.what;
  }
}

}  // namespace
}  // namespace valtren
