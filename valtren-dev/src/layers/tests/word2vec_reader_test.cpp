// Word-vector files: rows by vocabulary index, random rows for missing words, normalisation, and
// refusal of malformed headers, lines and numbers.

#include "layers/word2vec_reader.h"

#include "layer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace valtren {
namespace {

using namespace layertest;

// Rows land by index, not by line order: the line for word 2 comes first yet fills values 8 to 11,
// and word 0, read last, fills 0 to 3. Its double space must not produce an empty field, which
// would count as a fifth value.
TEST(Word2VecReader, RowsByIndexAndRandomRowsForMissingWords) {
  // Index 7 and -1 (a huge index) lie outside the vocabulary; blank lines carry nothing.
  TempFile file("3 4\n2 5 6 7 8\n\n7 9 9 9 9\n-1 9 9 9 9\n0  1 2 3 4\n");
  auto embs = Word2VecReader().read(file.path(), 3, 4);
  ASSERT_EQ(embs.size(), 12u);
  EXPECT_EQ(std::vector<float>(embs.begin(), embs.begin() + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<float>(embs.begin() + 8, embs.end()), (std::vector<float>{5, 6, 7, 8}));
  // Word 1 has no line, so its row is drawn at random and cannot be compared exactly. A 9 here
  // would mean that one of the skipped lines had leaked into the matrix, as the draws have a
  // deviation of about 0.53.
  for(int i = 4; i < 8; ++i) {
    EXPECT_TRUE(std::isfinite(embs[i]));
    EXPECT_NE(embs[i], 9.f);
  }
}

// The generator is reseeded from the random device on each call, so the figures differ from run to
// run. With 8000 draws the mean has a standard error of about 0.006, which makes the tolerance of
// 0.03 five standard errors wide.
TEST(Word2VecReader, RandomRowsHaveTheGlorotScale) {
  Word2VecReader reader;
  double sum = 0, squares = 0;
  const int rowsDrawn = 2000;
  for(int i = 0; i < rowsDrawn; ++i)
    for(float v : reader.randomEmbeddings(3, 4)) {
      sum += v;
      squares += double(v) * v;
    }
  double n = rowsDrawn * 4.0;
  double mean = sum / n, sd = std::sqrt(squares / n - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.03);
  EXPECT_NEAR(sd, std::sqrt(2.0 / 7.0), 0.03);
}

// The reader is always given a vocabulary of 3, so indices 0 and 1 are in range; a line with an
// index outside it would be skipped before its length is checked.
TEST(Word2VecReader, MalformedFilesAreRefused) {
  struct Case {
    std::string contents;
    int dimEmb;
    std::string message;  // "{}" stands for the file's name
  } cases[] = {
      {"", 4, "Unexpected format of the first line of the embedding file"},
      {"3\n", 4, "Unexpected format of the first line of the embedding file"},
      {"3 4 5\n", 4, "Unexpected format of the first line of the embedding file"},
      {"3 4\n", 5, "Unexpected length of embedding vectors"},
      {"3 four\n", 4, "Embedding file '{}' holds 'four' where a number is expected"},
      {"3 99999999999\n", 4, "Embedding file '{}' holds the out-of-range number '99999999999'"},
      {"3 4\n0 1 2 3\n", 4, "Embedding vector of word index 0 in '{}' has 3 values, expected 4"},
      {"3 4\n1 1 2 3 4 5\n", 4, "Embedding vector of word index 1 in '{}' has 5 values, expected 4"},
      {"3 4\n0 1 2 3 4\n0 5 6 7 8\n", 4, "Embedding file '{}' holds word index 0 twice"},
      {"3 4\n0 1 2 x 4\n", 4, "Embedding file '{}' holds 'x' where a number is expected"},
      {"3 4\nzero 1 2 3 4\n", 4, "Embedding file '{}' holds 'zero' where a number is expected"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    TempFile file(c.contents);
    // The file name exists only once the file is written, so it is filled into a copy of the
    // message here.
    std::string message = c.message;
    auto at = message.find("{}");
    if(at != std::string::npos)
      message.replace(at, 2, file.path());
    expectAbort([&] { Word2VecReader().read(file.path(), 3, c.dimEmb); }, message);
  }
}

// One norm over the whole matrix, not one per row.
TEST(Word2VecReader, InitialiserNormalisesTheWholeMatrix) {
  // In the first case the norm is sqrt(9 + 16) = 5, giving 3/5 and 4/5. The second would give 1
  // and 1 if each row were normalised alone. The all-zero matrix has norm 0 and must come back
  // unchanged instead of as NaN.
  struct Case {
    std::string contents;
    int dimVoc, dimEmb;
    bool normalize;
    std::vector<float> expected;
  } cases[] = {
      {"1 2\n0 3 4\n", 1, 2, true, {0.6f, 0.8f}},
      {"2 2\n0 3 0\n1 0 4\n", 2, 2, true, {0.6f, 0.f, 0.f, 0.8f}},
      {"2 2\n0 3 0\n1 0 4\n", 2, 2, false, {3.f, 0.f, 0.f, 4.f}},
      {"2 2\n1 0 0\n0 0 0\n", 2, 2, true, {0.f, 0.f, 0.f, 0.f}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    TempFile file(c.contents);
    auto graph = newGraph(true);
    // The initialiser opens the file when the parameter is initialised, not when it is created
    // here, so the file has to outlive the forward pass.
    Expr p = graph->param("emb", {c.dimVoc, c.dimEmb},
                          inits::fromWord2vec(file.path(), c.dimVoc, c.dimEmb, c.normalize));
    graph->forward();
    expectNear(values(p), c.expected, 1e-6f);
  }
}

}  // namespace
}  // namespace valtren
