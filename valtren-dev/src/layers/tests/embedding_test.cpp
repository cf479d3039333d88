// Word and ULR embedding layers and the embedding layer an encoder or decoder makes for its
// stream: parameter names, looked-up values, masks, and dropout only in training.

#include "layers/generic.h"

#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;

// Two sentences of width 3, the second one word shorter: {5 2 7} and {1 4 pad}.
std::shared_ptr<data::SubBatch> subBatch() {
  // Cells are addressed through locate(sentence, position), so this helper does not depend on the
  // memory layout. The missing third word of sentence 1 is left as the constructor made it.
  auto b = std::make_shared<data::SubBatch>(2, 3);
  const std::uint32_t ids[2][3] = {{5, 2, 7}, {1, 4, 0}};
  for(std::size_t s = 0; s < 2; ++s)
    for(std::size_t t = 0; t < 3; ++t)
      if(s == 0 || t < 2) {
        b->indices()[b->locate(s, t)] = Word::fromWordIndex(ids[s][t]);
        b->mask()[b->locate(s, t)] = 1.f;
      }
  // Three words plus two; the padding slot is not counted.
  b->setWordCount(5);
  return b;
}

// Expected result of a lookup: the chosen rows joined in order. With width 4, id 5 copies elements
// 20 to 23.
std::vector<float> rowsOf(const std::vector<float>& matrix, int width, const std::vector<std::uint32_t>& ids) {
  std::vector<float> out;
  for(auto id : ids)
    out.insert(out.end(), matrix.begin() + id * width, matrix.begin() + (id + 1) * width);
  return out;
}

// A bare stream for reaching getEmbeddingLayer. Prefix and index are what the tests vary; the last
// two base arguments stay fixed.
class Stream : public EncoderDecoderLayerBase {
public:
  Stream(Graph graph, std::shared_ptr<Options> options, const std::string& prefix, std::size_t index)
      : EncoderDecoderLayerBase(graph, options, prefix, index, 0.f, false) {}
};

// The closing brace is left out on purpose: each user appends its own options and then the brace.
const char* modelOptions = "{dim-emb: 4, vocabs: [src.spm, trg.spm]";

TEST(Embedding, StreamsNameTheirMatrix) {
  struct Case {
    std::string tying;
    std::string encoderName, decoderName;
  } cases[] = {
      {"tied-embeddings-src: false, tied-embeddings-all: false, dim-vocabs: [8, 10]", "encoder_Wemb", "decoder_Wemb"},
      {"tied-embeddings-src: true, dim-vocabs: [8, 8]", "Wemb", "Wemb"},
      {"tied-embeddings-src: false, tied-embeddings-all: true, dim-vocabs: [8, 8]", "Wemb", "Wemb"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.tying);
    auto graph = newGraph(true);
    auto opts = options(std::string(modelOptions) + ", " + c.tying + "}");
    // The index picks the stream's entry in dim-vocabs, so untied streams get 8 rows for the
    // encoder and 10 for the decoder. The prefix goes into the matrix name only when the matrix is
    // not shared; either tying flag leads to plain Wemb.
    Stream encoder(graph, opts, "encoder", 0), decoder(graph, opts, "decoder", 1);
    auto encLayer = std::dynamic_pointer_cast<Embedding>(encoder.getEmbeddingLayer());
    auto decLayer = std::dynamic_pointer_cast<Embedding>(decoder.getEmbeddingLayer());
    ASSERT_TRUE(encLayer && decLayer);
    EXPECT_EQ(encLayer->embeddingMatrix()->name(), c.encoderName);
    EXPECT_EQ(decLayer->embeddingMatrix()->name(), c.decoderName);
    if(c.encoderName == c.decoderName) {
      // Tied streams must share one parameter node. Equal names alone would not show that.
      EXPECT_EQ(encLayer->embeddingMatrix(), decLayer->embeddingMatrix());
    } else {
      EXPECT_EQ(encLayer->embeddingMatrix()->shape(), Shape({8, 4}));
      EXPECT_EQ(decLayer->embeddingMatrix()->shape(), Shape({10, 4}));
    }
    // The same layer for the stream on every later call, whatever the ulr flag says.
    EXPECT_EQ(encoder.getEmbeddingLayer(true), encoder.getEmbeddingLayer());
  }
}

TEST(Embedding, StreamIndexMustHaveItsOptions) {
  auto graph = newGraph(true);
  auto opts = options(std::string(modelOptions) +
                      ", tied-embeddings-src: false, tied-embeddings-all: false, dim-vocabs: [8, 10]}");
  // Two entries serve indices 0 and 1, so 2 is the first index out of range.
  expectAbort([&] { Stream(graph, opts, "decoder", 2).getEmbeddingLayer(); },
              "Stream 2 has no entry in option 'dim-vocabs' (2 entries)");
  // Index 1 is valid for dim-vocabs but not for a list with one vector file. The expected message
  // is about the missing entry, not about reading a file.
  opts->set("embedding-vectors", std::vector<std::string>{"vectors.src"}, "embedding-normalization", false);
  expectAbort([&] { Stream(graph, opts, "decoder", 1).getEmbeddingLayer(); },
              "Stream 1 has no entry in option 'embedding-vectors' (1 entries)");
}

TEST(Embedding, SubBatchAndWordsAreLookedUp) {
  auto graph = newGraph(true);
  auto matrix = gaussian(8 * 4, 1);
  // Presetting the matrix under the layer's prefix makes the expected rows known.
  param(graph, "Wemb", {8, 4}, matrix);
  Embedding emb(graph, options("{prefix: Wemb, dimVocab: 8, dimEmb: 4}"));
  auto batch = subBatch();
  // The result is laid out as {position, sentence, embedding}. The mask has 1 as its last
  // dimension, so it can be broadcast over the embedding.
  auto [embeddings, mask] = emb.apply(batch);
  EXPECT_EQ(embeddings->shape(), Shape({3, 2, 4}));
  EXPECT_EQ(mask->shape(), Shape({3, 2, 1}));
  EXPECT_EQ(mask->name(), "data_0_mask");

  Words previous = {Word::fromWordIndex(3), Word::fromWordIndex(6)};
  // For a plain word list the caller gives the output shape. Its element count must match the
  // words: 2 words of width 4 fill {2, 1, 1, 4}.
  Expr step = emb.apply(previous, {2, 1, 1, 4});
  EXPECT_EQ(step->shape(), Shape({2, 1, 1, 4}));
  graph->forward();
  // Time-major: position 0 of both sentences first.
  EXPECT_EQ(values(embeddings), rowsOf(matrix, 4, {5, 1, 2, 4, 7, 0}));
  // The final 0 is the third position of sentence 1. Its embedding is still looked up, as row 0
  // above; only the mask marks it as padding.
  EXPECT_EQ(values(mask), (std::vector<float>{1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(values(step), rowsOf(matrix, 4, {3, 6}));
}

// Dropout settings and the number of dropout masks each must build: dropout happens in training
// only, so translation stays deterministic.
struct DropoutCase {
  std::string name;
  bool inferenceGraph;
  // Appended inside an open option list, hence the leading comma in the entries.
  std::string extra;
  std::size_t masks;
};
// Inference can be signalled by the graph or by the layer's own option, and either one alone must
// switch dropout off.
const DropoutCase dropoutCases[] = {
    {"training", false, ", dropout-embeddings: 0.5", 1},
    {"training without dropout", false, "", 0},
    {"inference option", false, ", dropout-embeddings: 0.5, inference: true", 0},
    {"inference graph", true, ", dropout-embeddings: 0.5", 0},
};

// In training whole positions are dropped.
TEST(Embedding, DropoutOnlyInTraining) {
  for(const auto& c : dropoutCases) {
    SCOPED_TRACE(c.name);
    auto graph = newGraph(c.inferenceGraph);
    Embedding emb(graph, options("{prefix: Wemb, dimVocab: 8, dimEmb: 4" + c.extra + "}"));
    auto embedded = emb.apply(subBatch()).first;
    // A dropout mask is applied by an elementwise product, and a plain lookup adds no such node,
    // so counting "*" counts masks. No forward pass is needed for this.
    EXPECT_EQ(countNodes(graph, "*"), c.masks);
    if(c.masks) {
      // The mask is the second operand. Its shape {3, 1, 1} holds one value per position, shared
      // by both sentences and the full embedding width. Without dropout the result is no product,
      // so this is checked only when a mask is expected.
      EXPECT_EQ(embedded->child(1)->shape(), Shape({3, 1, 1}));
    }
  }
}

TEST(Embedding, MatrixFromWordVectors) {
  // The first line gives the count and width, each later line an id and its vector. Id 1 comes
  // first on purpose: rows must be placed by id, not by line. The vector 3 4 must also arrive
  // unscaled, since no normalisation was asked for.
  TempFile vectors("2 2\n1 3 4\n0 0 1\n");
  auto graph = newGraph(true);
  Embedding emb(graph, options("{prefix: Wemb, dimVocab: 2, dimEmb: 2, embFile: '" + vectors.path() + "'}"));
  Embedding glorot(graph, options("{prefix: other, dimVocab: 2, dimEmb: 2, embFile: ''}"));
  graph->forward();
  EXPECT_EQ(values(emb.embeddingMatrix()), (std::vector<float>{0, 1, 3, 4}));
  // Glorot's uniform range is the square root of 6 / (rows + columns), here 6 / 4 = 3 / 2.
  for(float v : values(glorot.embeddingMatrix()))
    EXPECT_LE(std::fabs(v), std::sqrt(3.f / 2.f));
}

// ---- factored vocabularies ----------------------------------------------------------------------

std::shared_ptr<Options> factoredOptions(const std::string& extra = "") {
  // dimVocab is the word count of an ordinary vocabulary; the factored one has 8 units instead.
  return options("{prefix: Wemb, dimVocab: 99, dimEmb: 4, vocab: '" + factoredVocabPath() + "'" + extra + "}");
}

// Expected embedding of factored words: for each word the rows of its units added up. Units {1, 5}
// give row 1 plus row 5. The width is fixed at 4, matching dimEmb in factoredOptions.
std::vector<float> sumOfRows(const std::vector<float>& matrix, const std::vector<std::vector<std::uint32_t>>& units) {
  std::vector<float> out;
  for(const auto& word : units)
    for(int c = 0; c < 4; ++c) {
      float s = 0.f;
      for(auto u : word)
        s += matrix[u * 4 + c];
      out.push_back(s);
    }
  return out;
}

TEST(Embedding, FactoredWordsAreTheSumOfTheirUnitRows) {
  auto graph = newGraph(true);
  auto matrix = gaussian(8 * 4, 7);
  param(graph, "Wemb", {8, 4}, matrix);
  Embedding emb(graph, factoredOptions());
  // Eight rows, one per unit, although the options say 99.
  EXPECT_EQ(emb.embeddingMatrix()->shape(), Shape({8, 4}));

  // The words differ in how many units they have: three, two, one and three. The lookup must
  // therefore cope with rows of unequal length.
  Words words = factoredWords({"the|ci|wb", "dog|cn", "</s>", "the|cn|wbn"});
  Expr step = emb.apply(words, {4, 1, 1, 4});
  EXPECT_EQ(step->shape(), Shape({4, 1, 1, 4}));

  auto batch = std::make_shared<data::SubBatch>(2, 2);
  // The flat index fills the 2 by 2 batch in the order of the word list, so one expected vector
  // serves both ways of calling the layer.
  for(std::size_t i = 0; i < 4; ++i) {
    batch->indices()[i] = words[i];
    // The last word is masked out yet keeps its full sum in the embeddings. Applying the mask is
    // left to whoever reads the pair.
    batch->mask()[i] = i == 3 ? 0.f : 1.f;
  }
  auto embedded = emb.apply(batch);
  EXPECT_EQ(embedded.first->shape(), Shape({2, 2, 4}));

  graph->forward();
  auto expected = sumOfRows(matrix, {{0, 4, 6}, {1, 5}, {2}, {0, 5, 7}});
  expectNear(values(step), expected, 1e-6f);
  expectNear(values(embedded.first), expected, 1e-6f);
  EXPECT_EQ(values(embedded.second), (std::vector<float>{1, 1, 1, 0}));

  // A plain index would pick a single row, but a factored word is a sum of several, so this entry
  // point aborts.
  expectAbort([&] { emb.applyIndices({0, 1}, {2, 4}); },
              "Embedding: applyIndices must not be used with a factored vocabulary");
  // A partial word, its factors still open, is no vocabulary word: it has no units to sum.
  Expr partial = emb.apply(Words{factoredVocab()->wordOfLemma(0)}, {1, 4});
  graph->forward();
  EXPECT_EQ(values(partial), (std::vector<float>{0, 0, 0, 0}));
}

// Whole factor units are dropped per word, in training only.
TEST(Embedding, FactorUnitDropoutOnlyInTraining) {
  for(const auto& c : dropoutCases) {
    SCOPED_TRACE(c.name);
    auto graph = newGraph(c.inferenceGraph);
    Embedding emb(graph, factoredOptions(c.extra));
    emb.apply(factoredWords({"the|ci|wb", "dog|cn"}), {2, 4});
    EXPECT_EQ(countNodes(graph, "*"), c.masks);
    // The first word has 3 units and the second 2, which gives the flat mask of 5. A unit is kept
    // or dropped separately in each word that uses it.
    for(auto& node : graph->nodesForward())
      if(node->type() == "*") {
        EXPECT_EQ(node->shape(), Shape({5}));  // one weight per factor unit of the two words
      }
  }
}

// ---- universal-representation embeddings --------------------------------------------------------

TEST(ULREmbedding, QueriesAttendOverKeys) {
  // Source vocabulary 3, 2 universal entries, query and key width 2, embedding width 4.
  TempFile queries("3 2\n0 1 0\n1 0 1\n2 1 1\n");
  TempFile keys("2 2\n0 1 0\n1 0 1\n");
  auto graph = newGraph(true);
  // Only the universal and the per-word embeddings are preset. The layer makes the other four
  // parameters itself, queries and keys from the files.
  auto uni = gaussian(2 * 4, 1), own = gaussian(3 * 4, 2);
  param(graph, "ulr_embed", {2, 4}, uni);
  param(graph, "ulr_src_embed", {3, 4}, own);
  // Both dropout rates are set together with inference: true, so a mask slipping in would raise
  // the product count checked below.
  auto opts = options("{inference: true, dimSrcVoc: 3, dimTgtVoc: 2, dimEmb: 4, dimUlrEmb: 2, ulr-dropout: 0.5,"
                      " dropout-embeddings: 0.5, ulrQueryFile: '" + queries.path() + "', ulrKeysFile: '" +
                      keys.path() + "'}");
  ULREmbedding ulr(graph, opts);
  ASSERT_EQ(ulr.parameters().size(), 6u);
  EXPECT_EQ(parameterShapes(graph),
            (std::map<std::string, Shape>{{"ulr_query", {3, 2}}, {"ulr_keys", {2, 2}}, {"ulr_embed", {2, 4}},
                                          {"ulr_src_embed", {3, 4}}, {"ulr_transform", {2, 2}},
                                          {"ulr_shared", {3, 1}}}));
  auto batch = std::make_shared<data::SubBatch>(1, 3);
  for(std::uint32_t t = 0; t < 3; ++t) {
    // Words are fed as 2, 1, 0, so that a result in vocabulary order instead of batch order would
    // not match.
    batch->indices()[t] = Word::fromWordIndex(2 - t);
    batch->mask()[t] = 1.f;
  }
  auto [embeddings, mask] = ulr.apply(batch);
  EXPECT_EQ(embeddings->shape(), Shape({3, 1, 4}));
  EXPECT_EQ(countNodes(graph, "*"), 1u);  // alpha times the mixture; no dropout
  graph->forward();

  // The transformation is the identity: scores are q . k / sqrt(2).
  const float q[3][2] = {{1, 0}, {0, 1}, {1, 1}}, k[2][2] = {{1, 0}, {0, 1}};
  std::vector<float> expected;
  // For each word the keys are scored, the scores go through a softmax, and the universal rows are
  // mixed by these weights and added to the word's own row. Word 0 scores about (0.707, 0), so the
  // mixture takes about 0.67 of universal row 0 and 0.33 of row 1.
  for(int word : {2, 1, 0}) {
    float z[2];
    for(int u = 0; u < 2; ++u)
      z[u] = (q[word][0] * k[u][0] + q[word][1] * k[u][1]) / std::sqrt(2.f);
    // With just two entries the softmax reduces to a sigmoid of the score difference.
    float w0 = 1.f / (1.f + std::exp(z[1] - z[0])), w1 = 1.f - w0;
    // uni[4 + j] is the second universal row. The mixture enters with weight 1, so the factor that
    // scales it must be 1 for each word here.
    for(int j = 0; j < 4; ++j)
      expected.push_back(own[word * 4 + j] + w0 * uni[j] + w1 * uni[4 + j]);
  }
  expectNear(values(embeddings), expected, 1e-5f);
  EXPECT_EQ(values(mask), (std::vector<float>{1, 1, 1}));
}

TEST(ULREmbedding, RefusedUses) {
  auto graph = newGraph(true);
  ULREmbedding empty(graph, options("{inference: true, dimSrcVoc: 3, dimTgtVoc: 2, dimEmb: 4, dimUlrEmb: 2,"
                                    " ulrQueryFile: '', ulrKeysFile: ''}"));
  // Construction succeeds without parameters; the error is raised on the first apply.
  EXPECT_TRUE(empty.parameters().empty());
  expectAbort([&] { empty.apply(subBatch()); },
              "ULR embedding layer has no parameters: it needs both ulrQueryFile and ulrKeysFile");
  expectAbort([&] { empty.apply(Words{Word::fromWordIndex(1)}, {1, 1, 1, 4}); }, "not implemented");

  auto opts = options("{ulr-trainable-transformation: false, ulr-dropout: 0, dim-emb: 4, ulr-dim-emb: 2,"
                      " ulr-keys-vectors: k, ulr-query-vectors: q, dim-vocabs: [3]}");
  // Stream 0 has its entry in dim-vocabs, so the per-stream check would pass. The ULR layer needs
  // the source and the target size at once, and therefore aborts even for the encoder.
  expectAbort([&] { Stream(graph, opts, "encoder", 0).getEmbeddingLayer(true); },
              "ULR embeddings need two vocabulary sizes in option 'dim-vocabs', got 1");
}

}  // namespace
}  // namespace valtren
