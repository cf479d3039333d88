/*
 * Checks how a flat list of data weights becomes a tensor that lines up with the batch, and which
 * inputs are refused. A small helper builds batches with no words, as only their dimensions and
 * weights matter here. Shapes can be read at once, but values only after the graph has run
 * forward.
 */
#include "model_test_support.h"
#include "models/data_weighting.h"

namespace valtren {
namespace {

using namespace modeltest;

// Sentences of the source stream and a target stream of the given width.
std::shared_ptr<data::CorpusBatch> weightedBatch(std::size_t sentences, std::size_t targetWidth,
                                                 const std::vector<float>& weights) {
  auto source = std::make_shared<data::SubBatch>(sentences, 2);
  auto target = std::make_shared<data::SubBatch>(sentences, targetWidth);
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{source, target});
  batch->setDataWeights(weights);
  return batch;
}

TEST(DataWeighting, SentenceAndWordWeightsKeepTheBatchOrder) {
  auto graph = newGraph();
  Expr sentence = DataWeighting("sentence").getWeights(graph, weightedBatch(3, 5, {0.5f, 1.f, 2.f}));
  // Weights run position by position: sentence 1 at position 2 is entry 2 x 2 + 1 = 5, the value
  // 6.
  std::vector<float> words = {1, 2, 3, 4, 5, 6, 7, 8};  // t x 2 + b
  Expr word = DataWeighting("word").getWeights(graph, weightedBatch(2, 4, words));
  // An unknown type is not refused; it is handled at word level.
  Expr misspelt = DataWeighting("wrod").getWeights(graph, weightedBatch(2, 4, words));
  EXPECT_EQ(sentence->shape(), Shape({1, 1, 3, 1}));
  EXPECT_EQ(word->shape(), Shape({1, 4, 2, 1}));
  EXPECT_EQ(misspelt->shape(), Shape({1, 4, 2, 1}));
  graph->forward();
  EXPECT_EQ(values(sentence), (std::vector<float>{0.5f, 1.f, 2.f}));
  EXPECT_EQ(values(word), words);
}

TEST(DataWeighting, Refusals) {
  auto graph = newGraph();
  // Word level needs 3 sentences x 5 positions = 15 weights.
  EXPECT_EQ(abortMessage([&] { DataWeighting("word").getWeights(graph, weightedBatch(3, 5, {1, 1, 1})); }),
            "Number of sentence/word-level weights (3) does not match tensor size (15)");
  EXPECT_EQ(abortMessage([&] { DataWeighting("sentence").getWeights(graph, weightedBatch(3, 5, {})); }),
            "Vector of weights is unexpectedly empty!");
  // The type alone is not enough, and an empty file name counts as none.
  EXPECT_EQ(abortMessage([&] { WeightingFactory(optionsFromYaml("data-weighting-type: word\n")); }),
            "No data-weighting specified in options");
  EXPECT_EQ(abortMessage([&] { WeightingFactory(optionsFromYaml("data-weighting: ''\n")); }),
            "No data-weighting specified in options");
  EXPECT_TRUE(std::dynamic_pointer_cast<DataWeighting>(WeightingFactory(optionsFromYaml("data-weighting: w.txt\n"))));
}

}  // namespace
}  // namespace valtren
