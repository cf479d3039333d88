// The shared building blocks on small hand-made inputs: positions (fixed, learned, refused
// widths), masks, processing letters and the feed-forward block's parameters.
#include "model_test_support.h"

#include "models/encoder_transformer.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace valtren {
namespace {

using namespace modeltest;

// A fresh graph and an encoder built on it. The graph is declared first because members are
// initialised in that order and the constructor hands it to the encoder.
struct Blocks {
  Graph graph = newGraph();
  std::shared_ptr<EncoderTransformer> encoder;

  // The inference line is appended to the text, so the yaml passed in must end with a newline.
  explicit Blocks(const std::string& yaml) {
    encoder = std::make_shared<EncoderTransformer>(graph, optionsFromYaml(yaml + "inference: true\n"));
  }
  Expr constant(const Shape& shape, const std::vector<float>& v) {
    return graph->constant(shape, inits::fromVector(v), Type::float32);
  }
  // The forward pass runs here, so the expression has to be built completely before the call.
  std::vector<float> run(Expr e) {
    graph->forward();
    return values(e);
  }
};

TEST(TransformerBlocks, FixedPositionsScaleAndAddTheSinusoid) {
  Blocks b("{}\n");
  const int d = 6;
  std::vector<float> x(2 * d);
  for(std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.1f * static_cast<float>(i) - 0.5f;
  // Two words of one sentence starting at position 5, so the rows stand for positions 5 and 6.
  Expr out = b.encoder->addPositionalEmbeddings(b.constant({2, 1, d}, x), 5, false);
  auto v = b.run(out);
  for(int r = 0; r < 2; ++r)
    for(int k = 0; k < d / 2; ++k) {
      // With d = 6 the divisor is 2, so the rates are 1, 0.01 and 0.0001. Sines fill the first
      // three columns and cosines the last three.
      double rate = std::exp(-k * std::log(10000.0) / (d / 2 - 1));
      double p = 5 + r;
      EXPECT_NEAR(v[r * d + k], x[r * d + k] * std::sqrt(6.0) + std::sin(p * rate), 1e-5);
      EXPECT_NEAR(v[r * d + d / 2 + k], x[r * d + d / 2 + k] * std::sqrt(6.0) + std::cos(p * rate), 1e-5);
    }
}

TEST(TransformerBlocks, OddOrTinyWidthsAreRefusedForFixedPositions) {
  // 5 and 1 are odd; 2 is even, but half of it less one is 0, which the rates would divide by.
  for(int d : {5, 2, 1}) {
    Blocks b("{}\n");
    EXPECT_EQ(abortMessage([&] { b.encoder->addPositionalEmbeddings(b.constant({1, 1, d}, std::vector<float>(d)), 0); }),
              "Sinusoidal positions need an even embedding width of at least 4, got " + std::to_string(d));
  }
}

// The saved key switches learned positions on; positions past the table reuse its last row.
TEST(TransformerBlocks, LearnedPositionsUseTheSavedKey) {
  Blocks b("transformer-train-position-embeddings: true\nmax-length: 4\n");
  const int d = 2;
  std::vector<float> table = {0, 1, 10, 11, 20, 21, 30, 31};
  // The table is put into the graph before the call, so the encoder finds it by name and takes its
  // row count from it.
  b.graph->param("Wpos", {4, d}, inits::fromVector(table));
  // Three words from position 2 ask for rows 2, 3 and 4; the last is held at 3. The input of ones
  // then turns 20, 21 into 21, 22 and 30, 31 into 31, 32 twice.
  Expr out = b.encoder->addExtraEmbeddings(b.constant({3, 1, d}, {1, 1, 1, 1, 1, 1}), 2);
  EXPECT_EQ(b.run(out), (std::vector<float>{21, 22, 31, 32, 31, 32}));
}

TEST(TransformerBlocks, MasksAndLetters) {
  Blocks b("transformer-preprocess: \"\"\ntransformer-postprocess: dan\n");
  // A 1 marks a visible word and adds nothing to its score; the 0 becomes -1e8.
  Expr additive = b.encoder->toAdditiveMask(b.constant({1, 1, 3}, {1, 1, 0}));
  EXPECT_EQ(additive->shape(), Shape({1, 1, 1, 3}));
  EXPECT_EQ(b.run(additive), (std::vector<float>{0, 0, -1e8f}));

  Blocks c("{}\n");
  Expr causal = c.encoder->lowerTriangleMask(3);
  // Row i has ones up to and including column i: a position sees itself and what came before it.
  EXPECT_EQ(c.run(causal), (std::vector<float>{1, 0, 0, 1, 1, 0, 1, 1, 1}));

  Blocks e("{}\n");
  Expr x = e.constant({1, 4}, {1, 2, 3, 4});
  // With no letters, or with dropout at probability 0, the very same node comes back; the
  // comparison is of nodes, not of values.
  EXPECT_EQ(e.encoder->preProcess("p", "", x), x);
  EXPECT_EQ(e.encoder->preProcess("p", "d", x, 0.f), x);
  Expr sum = e.encoder->postProcess("p", "a", x, x);
  EXPECT_EQ(e.run(sum), (std::vector<float>{2, 4, 6, 8}));
  // The results are dropped on purpose: the two calls only have to create their parameters, whose
  // names keep the normalisation before a layer apart from the one after it.
  e.encoder->postProcess("p", "n", x, x);
  e.encoder->preProcess("p", "n", x);
  EXPECT_TRUE(e.graph->get("p_ln_scale"));
  EXPECT_TRUE(e.graph->get("p_ln_scale_pre"));
  // The residual letter is refused here because pre-processing has no earlier input to add.
  EXPECT_EQ(abortMessage([&] { e.encoder->preProcess("p", "a", x); }), "Unknown pre-processing operation 'a'");
  EXPECT_EQ(abortMessage([&] { e.encoder->postProcess("p", "x", x, x); }), "Unknown pre-processing operation 'x'");
  EXPECT_EQ(abortMessage([&] { EncoderTransformer::activationByName("tanh"); }), "Invalid activation name 'tanh'");
}

// Attention over a padded batch, computed on its real words' rows alone: those rows get the bits
// of the attention on the padded layout, and go back in place with zeros at the padding.
TEST(TransformerBlocks, AttentionOnRealRowsKeepsThePaddedLayoutsBits) {
  Blocks b("transformer-preprocess: n\ntransformer-postprocess: dan\ntransformer-no-projection: false\n");
  const int batch = 3, time = 5, d = 8, heads = 2;
  const std::vector<int> lengths = {5, 2, 4};
  std::mt19937 gen(41);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  std::vector<float> x(std::size_t(batch) * time * d), mask(std::size_t(batch) * time, 0.f);
  for(float& v : x)
    v = value(gen);
  // Lengths 5, 2 and 4 in a layout of 5 steps give the flat rows 0 to 6 and 10 to 13, eleven of
  // fifteen.
  std::vector<IndexType> rows;
  for(int s = 0; s < batch; ++s)
    for(int t = 0; t < lengths[std::size_t(s)]; ++t) {
      mask[std::size_t(s) * time + t] = 1.f;
      rows.push_back(IndexType(s * time + t));
    }
  Expr input = b.constant({1, batch, time, d}, x);
  // The mask comes out as {3, 1, 1, 5}, which broadcasts over the heads and the query steps.
  Expr additive = b.encoder->toAdditiveMask(b.constant({1, batch, 1, time}, mask));
  EncoderTransformer::RealPositions real{b.graph->indices(rows), input->shape()};
  // Both runs use the prefix "att" and so read the same parameters; under different names the
  // results could not agree.
  Expr padded = b.encoder->LayerMHA("att", input, input, input, additive, heads);
  Expr compact = EncoderTransformer::realRows(input, real);
  // Query, keys and values are all compact here, which the last argument of the attention call
  // announces for the keys.
  Expr back = EncoderTransformer::padRows(
      b.encoder->LayerMHA("att", compact, compact, compact, additive, heads, false, false, nullptr, &real, true), real);
  b.graph->forward();
  const std::vector<float> whole = values(padded), fromRows = values(back);
  std::vector<float> expected(whole.size(), 0.f);
  for(IndexType r : rows)
    std::copy_n(whole.begin() + std::ptrdiff_t(r) * d, d, expected.begin() + std::ptrdiff_t(r) * d);
  // An exact comparison without tolerance: the compact route has to reproduce every bit.
  EXPECT_EQ(fromRows, expected);
}

TEST(TransformerBlocks, FeedForwardDepths) {
  // Empty processing letters rule out the combined filter node, so the layers are built one by
  // one.
  const std::string base = "transformer-preprocess: \"\"\ntransformer-postprocess: \"\"\n"
                           "transformer-dim-ffn: 8\ntransformer-ffn-activation: relu\n";
  {
    Blocks b(base + "transformer-ffn-depth: 1\n");
    // With depth 1 the only layer is also the last, so it maps width 4 straight to 4 and the
    // configured 8 is not used.
    b.encoder->LayerFFN("f", b.constant({1, 4}, {1, 2, 3, 4}));
    EXPECT_EQ(b.graph->get("f_W1")->shape(), Shape({4, 4}));
    EXPECT_FALSE(b.graph->get("f_W2"));
  }
  {
    Blocks b(base + "transformer-ffn-depth: 3\n");
    // Depth 3 goes 4 to 8, 8 to 8 and 8 to 4; the last layer returns to the input's width.
    b.encoder->LayerFFN("f", b.constant({1, 4}, {1, 2, 3, 4}));
    EXPECT_EQ(b.graph->get("f_W1")->shape(), Shape({4, 8}));
    EXPECT_EQ(b.graph->get("f_W2")->shape(), Shape({8, 8}));
    EXPECT_EQ(b.graph->get("f_W3")->shape(), Shape({8, 4}));
  }
  Blocks b(base + "transformer-ffn-depth: 0\n");
  EXPECT_EQ(abortMessage([&] { b.encoder->LayerFFN("f", b.constant({1, 4}, {1, 2, 3, 4})); }),
            "Filter depth 0 is smaller than 1");
}

}  // namespace
}  // namespace valtren
