// Encoder-classifier and encoder-pooler models and the poolers: saved configurations, the heads
// they run, and pooled values against loops over the same numbers.

#include "model_test_support.h"
#include "models/encoder_classifier.h"
#include "models/encoder_pooler.h"
#include "models/pooler.h"

#include <cmath>

namespace valtren {
namespace {

using namespace modeltest;

// The values are laid out with the last axis running fastest, and there must be as many as the
// shape holds: {3, 2, 2} takes 12.
Expr constantOf(const Graph& g, const Shape& shape, const std::vector<float>& v) {
  return g->constant(shape, inits::fromVector(v));
}

// An encoder whose state is given.
class FixedEncoder : public EncoderBase {
  // Called again for each build with the graph of that call, because the constants of a state have
  // to belong to the graph in use.
  std::function<std::shared_ptr<EncoderState>(Graph)> make_;

public:
  int built = 0, cleared = 0;
  // The base class gets no graph and empty options; build works only with the graph passed to it.
  FixedEncoder(std::function<std::shared_ptr<EncoderState>(Graph)> make)
      : EncoderBase(nullptr, std::make_shared<Options>()), make_(std::move(make)) {}
  std::shared_ptr<EncoderState> build(Graph graph, std::shared_ptr<data::CorpusBatch>) override {
    ++built;
    return make_(graph);
  }
  void clear() override { ++cleared; }
};

// A head whose scores are a constant.
class FixedHead : public ClassifierBase {
  std::vector<float> scores_;

public:
  FixedHead(std::vector<float> scores) : ClassifierBase(nullptr, std::make_shared<Options>()), scores_(scores) {}
  std::shared_ptr<ClassifierState> apply(Graph graph,
                                         std::shared_ptr<data::CorpusBatch>,
                                         const std::vector<std::shared_ptr<EncoderState>>& states) override {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(states.size(), 1u);
    auto state = createClassifierState();
    // One row with a column for each score, so heads of different widths can be told apart by
    // their values.
    state->setLogProbs(constantOf(graph, {1, static_cast<int>(scores_.size())}, scores_));
    return state;
  }
  void clear() override {}
};

// The value for position t, sentence n and feature d is at (t * batch + n) * dim + d in the
// context. The mask has one value per position and sentence, at t * batch + n.
std::shared_ptr<EncoderState> stateOf(const Graph& g,
                                      int positions,
                                      int batch,
                                      int dim,
                                      const std::vector<float>& context,
                                      const std::vector<float>& mask) {
  return std::make_shared<EncoderState>(constantOf(g, {positions, batch, dim}, context),
                                        constantOf(g, {positions, batch, 1}, mask), nullptr);
}

// Keys come in the order they are read from the text, so comparing the result with a list checks
// the sorting as well as the names.
std::vector<std::string> keysOf(const std::string& yaml) {
  std::vector<std::string> keys;
  for(const auto& kv : YAML::Load(yaml))
    keys.push_back(kv.first.as<std::string>());
  return keys;
}

TEST(EncoderHeadModels, ConfigurationsKeepTheirFeaturesSorted) {
  // "bert-mask-symbol" is set but saved by neither model, and "transformer-pool" is saved by the
  // pooler model only.
  auto options = optionsFromYaml(
      "type: bert-classifier\noriginal-type: bert\ndim-emb: 8\ntransformer-heads: 2\nbert-mask-symbol: '[MASK]'\n"
      "transformer-pool: true\ndim-vocabs: [10, 3]\n");
  EncoderClassifier classifier(options);
  EncoderPooler pooler(options);
  // These count the names a model may save, not the ones set: of the classifier's 43, only four
  // options and "version" end up in the configuration below.
  EXPECT_EQ(classifier.modelFeatures().size(), 43u);
  EXPECT_EQ(pooler.modelFeatures().size(), 44u);

  std::string c = classifier.modelConfigAsYaml();
  EXPECT_EQ(keysOf(c), (std::vector<std::string>{"dim-emb", "dim-vocabs", "transformer-heads", "type", "version"}));
  EXPECT_EQ(YAML::Load(c)["type"].as<std::string>(), "bert");
  EXPECT_EQ(keysOf(pooler.modelConfigAsYaml()), (std::vector<std::string>{"dim-emb", "dim-vocabs", "transformer-heads",
                                                                           "transformer-pool", "type", "version"}));
  // Without "original-type" the type is saved as it is.
  EncoderClassifier plain(optionsFromYaml("type: bert-classifier\n"));
  EXPECT_EQ(YAML::Load(plain.modelConfigAsYaml())["type"].as<std::string>(), "bert-classifier");

  // Saved with the weights, whatever the third argument says.
  auto graph = newGraph();
  graph->param("w", {1, 2}, inits::fromValue(1.f));
  // Run before saving so that w has been given its value.
  graph->forward();
  auto dir = fs::temp_directory_path() / ("encoder_heads_" + std::to_string(getpid()));
  fs::create_directories(dir);
  for(bool flag : {false, true}) {
    // The flag is part of the name (m0.npz, m1.npz), so the second round cannot pass by reading
    // the file of the first.
    std::string file = (dir / ("m" + std::to_string(flag) + ".npz")).string();
    classifier.save(graph, file, flag);
    YAML::Node saved;
    io::getYamlFromModel(saved, "special:model.yml", io::loadItems(file));
    EXPECT_EQ(saved["type"].as<std::string>(), "bert");
    EXPECT_FALSE(saved["bert-mask-symbol"]);
  }
  fs::remove_all(dir);
}

TEST(EncoderHeadModels, ClassifierBuildsEveryHeadAndReturnsTheFirst) {
  EncoderClassifier model(std::make_shared<Options>());
  auto encoder = std::make_shared<FixedEncoder>([](Graph g) { return stateOf(g, 1, 1, 1, {1.f}, {1.f}); });
  model.addEncoder(encoder);
  // The heads differ in width and in values, so the check on the logits shows which of them was
  // returned.
  model.addClassifier(std::make_shared<FixedHead>(std::vector<float>{1.f, 2.f}));
  model.addClassifier(std::make_shared<FixedHead>(std::vector<float>{5.f, 6.f, 7.f}));
  auto graph = newGraph();
  auto batch = sourceBatch({{1, 0}});
  auto states = model.apply(graph, batch);
  EXPECT_EQ(states.size(), 2u);
  Logits logits = model.build(graph, batch);
  graph->forward();
  EXPECT_EQ(values(logits.getLogits()), (std::vector<float>{1.f, 2.f}));
  // One build comes from the direct call to apply, the other from the apply that build runs
  // itself.
  EXPECT_EQ(encoder->built, 2);
  EXPECT_EQ(encoder->cleared, 2);  // every apply clears first
}

TEST(EncoderHeadModels, PoolerModelNeedsExactlyOnePoolerAndGivesNoLogits) {
  auto options = optionsFromYaml("original-type: transformer\n");
  EncoderPooler model(options);
  auto encoder = std::make_shared<FixedEncoder>([](Graph g) { return stateOf(g, 1, 1, 2, {1.f, 2.f}, {1.f}); });
  model.addEncoder(encoder);
  auto graph = newGraph();
  auto batch = sourceBatch({{1, 0}});
  EXPECT_EQ(abortMessage([&] { model.apply(graph, batch); }), "Expected exactly one pooler");
  EXPECT_EQ(encoder->built, 1);  // the encoders run first
  model.addPooler(std::make_shared<SlicePooler>(nullptr, options));
  EXPECT_EQ(model.apply(graph, batch).size(), 1u);
  // The model now holds two poolers, so the rule is tested from both sides: none is refused, one
  // works, two are refused.
  model.addPooler(std::make_shared<SlicePooler>(nullptr, options));
  EXPECT_EQ(abortMessage([&] { model.apply(graph, batch); }), "Expected exactly one pooler");
  // With two poolers, apply would complain about their number. The other message shows that build
  // refuses before it gets that far.
  EXPECT_EQ(abortMessage([&] { model.build(graph, batch); }), "Poolers cannot produce Logits");
  EXPECT_EQ(abortMessage([&] { model.build(graph, std::static_pointer_cast<data::Batch>(batch)); }),
            "Poolers cannot produce Logits");
}

TEST(Poolers, MaxAndSliceOverTheRealPositions) {
  // 3 positions, 2 sentences, 2 features; sentence 1 has one token.
  std::vector<float> context = {1, -20000, 4, -50000,  //
                                3, -30000, 9, 9,  //
                                2, -25000, 7, 7};
  // One row per position, one column per sentence. Sentence 1 keeps only position 0; its values 9
  // and 7 further down are filler that must not win.
  std::vector<float> mask = {1, 1, 1, 0, 1, 0};
  auto options = optionsFromYaml("original-type: laser\n");
  auto graph = newGraph();
  auto state = stateOf(graph, 3, 2, 2, context, mask);
  auto maxOut = MaxPooler(graph, options).apply(graph, nullptr, {state});
  auto sliceOut = SlicePooler(graph, options).apply(graph, nullptr, {state});
  ASSERT_EQ(maxOut.size(), 1u);
  EXPECT_EQ(maxOut[0]->shape(), Shape({1, 2, 2}));
  graph->forward();
  // For sentence 1, feature 0 compares 4 with two penalties of -9999 and keeps 4, while feature 1
  // compares -50000 with the same penalties and gives -9999.
  std::vector<float> expected(4);
  for(int n = 0; n < 2; ++n)
    for(int d = 0; d < 2; ++d) {
      // Starts below all values used here, so that the start itself cannot be the result, not even
      // for -20000.
      float best = -1e30f;
      for(int t = 0; t < 3; ++t)  // an empty position contributes -9999
        best = std::max(best, mask[t * 2 + n] > 0 ? context[(t * 2 + n) * 2 + d] : -9999.f);
      expected[n * 2 + d] = best;
    }
  EXPECT_EQ(values(maxOut[0]), expected);
  EXPECT_EQ(expected[1], -20000.f);  // no empty position
  EXPECT_EQ(expected[3], -9999.f);   // the real value is below the penalty
  // The slice is position 0 as it stands, without a penalty: -50000 comes through here although
  // the maximum replaces it.
  EXPECT_EQ(values(sliceOut[0]), (std::vector<float>{1, -20000, 4, -50000}));

  // The same state is passed twice just to make the count two; the refusal does not depend on what
  // the states hold.
  for(auto pooler : std::vector<std::shared_ptr<PoolerBase>>{std::make_shared<MaxPooler>(graph, options),
                                                              std::make_shared<SlicePooler>(graph, options)})
    EXPECT_EQ(abortMessage([&] { pooler->apply(graph, nullptr, {state, state}); }),
              "Pooler expects exactly one encoder state");
}

// One-position states of three sentences: the vectors are the contexts themselves.
std::shared_ptr<EncoderState> vectors(const Graph& g, const std::vector<float>& v) {
  // Two features per vector, so the batch size follows from the length: 6 values give 3 sentences
  // and 8 give 4. The length has to be even.
  int batch = static_cast<int>(v.size()) / 2;
  return stateOf(g, 1, batch, 2, v, std::vector<float>(static_cast<std::size_t>(batch), 1.f));
}

TEST(Poolers, SimilarityIsTheCosineClippedAtZero) {
  auto graph = newGraph();
  auto options = optionsFromYaml("original-type: transformer\n");
  // Sentence 0 the same direction, 1 opposite, 2 a right angle, 3 a zero vector.
  std::vector<float> a = {1, 2, 3, 4, 1, 0, 0, 0}, b = {2, 4, -3, -4, 0, 5, 1, 1};
  auto out = SimPooler(graph, options).apply(graph, nullptr, {vectors(graph, a), vectors(graph, b)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->shape(), Shape({1, 4, 1}));
  graph->forward();
  auto cos = values(out[0]);
  // The zero vector has length 0, so a plain division by the lengths would be 0 / 0 and give NaN.
  for(float c : cos)
    EXPECT_FALSE(std::isnan(c));
  EXPECT_NEAR(cos[0], 1.f, 1e-6f);
  EXPECT_EQ(cos[1], 0.f);
  EXPECT_NEAR(cos[2], 0.f, 1e-6f);
  EXPECT_EQ(cos[3], 0.f);
}

TEST(Poolers, RankingComparesWithNegativesFromTheBatchOrGiven) {
  auto graph = newGraph();
  // Setting "train-embedder-rank" switches the pooler from one similarity to three outputs: the
  // positive scores and two sets of negatives.
  auto options = optionsFromYaml("original-type: laser-sim\ntrain-embedder-rank: [0.5]\n");
  std::vector<float> s = {1, 0, 0, 2, 1, 1}, t = {3, 1, 1, 1, 0, 2};
  auto inBatch = SimPooler(graph, options).apply(graph, nullptr, {vectors(graph, s), vectors(graph, t)});
  // After the two sentence vectors come the given negatives, one state for each k, holding (k, 1),
  // (1, k) and (2, 0) for the three sentences.
  std::vector<std::shared_ptr<EncoderState>> five = {vectors(graph, s), vectors(graph, t)};
  for(unsigned k = 0; k < 3; ++k)
    five.push_back(vectors(graph, {float(k), 1, 1, float(k), 2, 0}));
  auto given = SimPooler(graph, options).apply(graph, nullptr, five);
  ASSERT_EQ(inBatch.size(), 3u);
  ASSERT_EQ(given.size(), 3u);
  graph->forward();

  auto dotAt = [](const std::vector<float>& x, int i, const std::vector<float>& y, int j) {
    return x[i * 2] * y[j * 2] + x[i * 2 + 1] * y[j * 2 + 1];
  };
  auto positive = values(inBatch[0]), negative1 = values(inBatch[1]), negative2 = values(inBatch[2]);
  ASSERT_EQ(positive.size(), 3u);
  ASSERT_EQ(negative1.size(), 9u);
  // These are plain dot products, not cosines: positive[0] is 1 * 3 + 0 * 1 = 3. The inputs are
  // small whole numbers, so the floats can be compared exactly.
  for(int i = 0; i < 3; ++i) {
    EXPECT_EQ(positive[i], dotAt(s, i, t, i));
    for(int j = 0; j < 3; ++j) {
      // Row i, column j sets sentence i of s against sentence j of t. The diagonal is the positive
      // pair and is zeroed so that it does not count as its own negative.
      EXPECT_EQ(negative1[i * 3 + j], i == j ? 0.f : dotAt(s, i, t, j));
      // The second set is the first one transposed: negative1[0 * 3 + 1] is 1, and so is
      // negative2[1 * 3 + 0].
      EXPECT_EQ(negative2[i * 3 + j], negative1[j * 3 + i]);
    }
  }
  EXPECT_EQ(given[1]->shape()[-1], 3);
  EXPECT_EQ(given[2]->shape()[-1], 3);
  auto n1 = values(given[1]);
  std::vector<float> neg = {2, 1, 1, 2, 2, 0};  // k = 2
  // Rows are sentences and columns are the given negatives. Sentence 1 of s is (0, 2) and its
  // negative for k = 2 is (1, 2), which gives 4. With rows and columns swapped, this index would
  // hold sentence 2 with k = 1, which gives 2.
  EXPECT_EQ(n1[1 * 3 + 2], dotAt(s, 1, neg, 1));
}

TEST(Poolers, SimilarityRefusals) {
  auto graph = newGraph();
  auto v = vectors(graph, {1, 2});
  // Three states are refused when ranking is off, and an empty "train-embedder-rank" list counts
  // as off, so the last two cases give the same message.
  struct Case {
    std::string yaml;
    std::vector<std::shared_ptr<EncoderState>> states;
    std::string message;
  } cases[] = {
      {"original-type: laser\n", {v}, "SimPooler expects at least two encoder states not 1"},
      {"original-type: bert\n", {v, v}, "Don't know what type of pooler to use for model type bert"},
      {"original-type: laser\n", {v, v, v}, "We are expecting two inputs for similarity computation"},
      {"original-type: laser\ntrain-embedder-rank: []\n", {v, v, v},
       "We are expecting two inputs for similarity computation"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage([&] { SimPooler(graph, optionsFromYaml(c.yaml)).apply(graph, nullptr, c.states); }),
              c.message)
        << c.yaml;
}

}  // namespace
}  // namespace valtren
