// The sequence-to-sequence encoder and decoder and the two older model formats: parameter names
// of built models, the round trip of every stored name through its adapter, the refused
// configurations and the decoder configuration they write.

#include "model_test_support.h"
#include "models/encoder_laser.h"
#include "models/encoder_pooler.h"
#include "models/ostrak.h"
#include "models/pellorin.h"
#include "models/pooler.h"
#include "models/s2s.h"

#include <cstring>
#include <map>
#include <random>
#include <set>

namespace valtren {
namespace {

using namespace modeltest;

// The sizes differ on purpose of telling shapes apart: embedding 6, state 5, vocabularies 20 and
// 24. A swapped dimension then changes a shape, and 10 can be recognised as twice the state size.
const char* const kRecurrentDefaults =
    "dim-vocabs: [20, 24]\ndim-emb: 6\ndim-rnn: 5\nenc-type: bidirectional\nenc-depth: 1\nenc-cell: gru\n"
    "enc-cell-depth: 1\ndec-cell: gru\ndec-depth: 1\ndec-cell-base-depth: 2\ndec-cell-high-depth: 1\n"
    "skip: false\nlayer-normalization: false\ninference: true\ntied-embeddings: false\n"
    "tied-embeddings-src: false\ntied-embeddings-all: false\nvocabs: [src.spm, trg.spm]\n";

std::shared_ptr<Options> recurrentOptions(const std::string& type, const std::string& extra = "") {
  auto options = optionsFromYaml(std::string(kRecurrentDefaults) + "type: " + type + "\n");
  if(!extra.empty())
    options->parse(extra);  // overrides the defaults
  return options;
}

// Raw usage returns the encoder-decoder without a wrapper, so saving, loading and stepping act on
// the model itself. The cast gives null for a model without that interface.
std::shared_ptr<IEncoderDecoder> build(const std::shared_ptr<Options>& options) {
  return std::dynamic_pointer_cast<IEncoderDecoder>(models::createModelFromOptions(options, models::usage::raw));
}

// Two decoder steps over a padded batch of two sentences: creates every parameter.
std::vector<float> firstScores(const std::shared_ptr<IEncoderDecoder>& model, const Graph& graph) {
  // The second sentence has two tokens and two padded positions, so masking takes part in every
  // run.
  auto state = model->initialState(graph, sourceBatch({{3, 4, 5, 0}, {7, 0}}));
  // The first step has no earlier hypotheses or words, so both lists are empty. The list {0, 1}
  // names the two sentences of the batch, and the beam size is 1.
  state = model->advance(graph, state, {}, {}, {0, 1}, 1);
  // Taken before the second step replaces the state, because the returned scores are those of step
  // one.
  Expr first = state->getLogProbs().getLogits();
  // Each hypothesis continues its own sentence. The words 2 and 9 are looked up in the target
  // embedding, which the empty first step has no words for.
  state = model->advance(graph, state, {0, 1}, words({2, 9}), {0, 1}, 1);
  graph->forward();
  return values(first);
}

// Keeps only names and shapes. If a file held a name twice, the last item would win.
std::map<std::string, Shape> savedShapes(const std::string& file) {
  std::map<std::string, Shape> shapes;
  for(const auto& item : io::loadItems(file))
    shapes[item.name] = item.shape;
  return shapes;
}

// Gives every test its own empty directory and removes it afterwards, so the fixed file names used
// with path() cannot collide between tests or between parallel runs.
class RecurrentModels : public testing::Test {
protected:
  fs::path dir_;
  void SetUp() override {
    setThrowOnAbort();
    std::string pattern = (fs::temp_directory_path() / "recurrent_models_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own buffer. The directory is
    // stored only once it exists.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
};

TEST_F(RecurrentModels, SequenceToSequenceParameterNamesAndShapes) {
  auto model = build(recurrentOptions("s2s"));
  auto graph = newGraph();
  auto scores = firstScores(model, graph);
  // Two sentences times 24 target words, for a single step.
  EXPECT_EQ(scores.size(), 2u * 24u);

  // The map is compared as a whole, so an unexpected parameter fails as surely as a missing one.
  // In a GRU cell the two gates share one matrix, hence encoder_bi_W {6, 10} with 10 = 2 * 5,
  // while encoder_bi_Wx {6, 5} serves the candidate state. The first output layer brings embedding
  // 6, state 5 and context 10 to width 6 through W0, W1 and W2.
  std::map<std::string, Shape> shapes;
  for(auto& kv : graph->params()->getMap())
    shapes[kv.first] = kv.second->shape();
  // Bidirectional context 10 wide; the decoder's second cell reads it.
  std::map<std::string, Shape> expected = {
      {"encoder_Wemb", {20, 6}},         {"decoder_Wemb", {24, 6}},
      {"encoder_bi_U", {5, 10}},         {"encoder_bi_Ux", {5, 5}},          {"encoder_bi_W", {6, 10}},
      {"encoder_bi_Wx", {6, 5}},         {"encoder_bi_b", {1, 10}},          {"encoder_bi_bx", {1, 5}},
      {"encoder_bi_r_U", {5, 10}},       {"encoder_bi_r_Ux", {5, 5}},        {"encoder_bi_r_W", {6, 10}},
      {"encoder_bi_r_Wx", {6, 5}},       {"encoder_bi_r_b", {1, 10}},        {"encoder_bi_r_bx", {1, 5}},
      {"decoder_ff_state_W", {10, 5}},   {"decoder_ff_state_b", {1, 5}},
      {"decoder_cell1_U", {5, 10}},      {"decoder_cell1_Ux", {5, 5}},       {"decoder_cell1_W", {6, 10}},
      {"decoder_cell1_Wx", {6, 5}},      {"decoder_cell1_b", {1, 10}},       {"decoder_cell1_bx", {1, 5}},
      {"decoder_W_comb_att", {5, 10}},   {"decoder_Wc_att", {10, 10}},       {"decoder_U_att", {10, 1}},
      {"decoder_b_att", {1, 10}},
      {"decoder_cell2_U", {5, 10}},      {"decoder_cell2_Ux", {5, 5}},       {"decoder_cell2_W", {10, 10}},
      {"decoder_cell2_Wx", {10, 5}},     {"decoder_cell2_b", {1, 10}},       {"decoder_cell2_bx", {1, 5}},
      {"decoder_ff_logit_l1_W0", {6, 6}}, {"decoder_ff_logit_l1_W1", {5, 6}}, {"decoder_ff_logit_l1_W2", {10, 6}},
      {"decoder_ff_logit_l1_b0", {1, 6}}, {"decoder_ff_logit_l1_b1", {1, 6}}, {"decoder_ff_logit_l1_b2", {1, 6}},
      // A new output layer keeps its projection transposed; a loaded older model's stays as stored.
      {"decoder_ff_logit_l2_Wt", {24, 6}}, {"decoder_ff_logit_l2_b", {1, 24}},
  };
  EXPECT_EQ(shapes, expected);

  // The last step's alignment, {srcWords, batch}: padded positions of sentence 1 get nothing.
  auto alignments = model->getAlignment();
  ASSERT_EQ(alignments.size(), 1u);
  // Four source positions times two sentences, laid out with the sentence index running fastest:
  // position t of sentence b is at t * 2 + b.
  ASSERT_EQ(alignments[0].size(), 8u);
  const auto& a = alignments[0];
  // Positions 2 and 3 of sentence 1 are padding, at indices 5 and 7. They must be exactly zero.
  EXPECT_EQ(a[2 * 2 + 1], 0.f);
  EXPECT_EQ(a[3 * 2 + 1], 0.f);
  // Each sentence's weights add up to 1: sentence 0 over its four words at the even indices,
  // sentence 1 over its two real words at 1 and 3. The tolerance allows for rounding in the sums.
  EXPECT_NEAR(a[0] + a[2] + a[4] + a[6], 1.f, 1e-5f);
  EXPECT_NEAR(a[1] + a[3], 1.f, 1e-5f);
}

TEST_F(RecurrentModels, TwoSourcesGetTwoAttentionsAndNoSourceNone) {
  // With two encoders, the attention and the start-state layer carry a number in their names, and
  // the unnumbered forms must not appear. Without an encoder there is no context, so the third
  // input of the output layer, W2, and the start-state layer are both missing.
  struct Case {
    std::string type;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"multi-s2s",
       {"decoder_att1_W_comb_att", "decoder_att2_W_comb_att", "decoder_ff_state_W0", "decoder_ff_state_W1",
        "decoder_ff_logit_l1_W2", "encoder1_bi_U", "encoder2_bi_r_U"},
       {"decoder_W_comb_att", "decoder_ff_state_W"}},
      {"lm", {"decoder_ff_logit_l1_W0", "decoder_ff_logit_l1_W1"}, {"decoder_ff_logit_l1_W2", "decoder_ff_state_W"}},
  };
  for(const auto& c : cases) {
    // The last vocabulary belongs to the decoder. The language model has no source streams, so its
    // list is cut down to the 24 alone, and both cases end with the same score size.
    auto options = recurrentOptions(c.type, "dim-vocabs: [20, 22, 24]\nvocabs: [a.spm, b.spm, c.spm]\n");
    if(c.type == "lm")
      options->set("dim-vocabs", std::vector<int>{24});
    auto model = build(options);
    auto graph = newGraph();
    // One sub-batch can stand in every stream because its ids, at most 5, lie within each of the
    // vocabularies. The two-source model gets three streams: one for each encoder and one for the
    // target.
    auto src = sourceBatch({{3, 4, 0}, {5, 0}})->front();
    auto batch = std::make_shared<data::CorpusBatch>(
        c.type == "lm" ? std::vector<std::shared_ptr<data::SubBatch>>{src}
                       : std::vector<std::shared_ptr<data::SubBatch>>{src, src, src});
    auto state = model->initialState(graph, batch);
    state = model->advance(graph, state, {}, {}, {0, 1}, 1);
    Expr logits = state->getLogProbs().getLogits();
    graph->forward();
    EXPECT_EQ(values(logits).size(), 2u * 24u) << c.type;
    for(const auto& name : c.present)
      EXPECT_TRUE(graph->params()->getMap().count(name)) << c.type << " " << name;
    for(const auto& name : c.absent)
      EXPECT_FALSE(graph->params()->getMap().count(name)) << c.type << " " << name;
  }
}

TEST_F(RecurrentModels, BuildingAgainReusesTheParametersAndGivesTheSameScores) {
  // Two layers on both sides bring in the l2 names, so reuse is checked for deeper layers as well.
  auto model = build(recurrentOptions("s2s", "enc-type: bi-unidirectional\nenc-depth: 2\ndec-depth: 2\n"));
  auto graph = newGraph();
  auto first = firstScores(model, graph);
  std::size_t params = graph->params()->getMap().size();
  EXPECT_TRUE(graph->params()->getMap().count("encoder_l2_cell1_U"));
  EXPECT_TRUE(graph->params()->getMap().count("decoder_l2_cell1_U"));
  // Clearing drops the built expressions but must leave the parameters in the graph. The first
  // scores were copied out, so they remain valid.
  model->clear(graph);
  auto second = firstScores(model, graph);
  EXPECT_EQ(graph->params()->getMap().size(), params);
  // Exact equality is intended: the same parameters and the same steps must give the same floats,
  // whereas parameters created anew would bring new values.
  EXPECT_EQ(first, second);
}

TEST_F(RecurrentModels, SentenceEncoderLayersReadBothDirectionsOfTheLayerBelow) {
  auto options = recurrentOptions("laser", "enc-depth: 2\n");
  // The embedding usage gives an encoder with a pooler instead of an encoder-decoder, so the build
  // helper does not fit here.
  auto model = std::dynamic_pointer_cast<EncoderPooler>(models::createModelFromOptions(options, models::usage::embedding));
  ASSERT_TRUE(model);
  ASSERT_EQ(model->encoders().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<EncoderLaser>(model->encoders()[0]));
  ASSERT_EQ(model->poolers().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<MaxPooler>(model->poolers()[0]));
  auto graph = newGraph();
  auto pooled = model->apply(graph, sourceBatch({{3, 4, 5, 0}, {7, 0}}));
  ASSERT_EQ(pooled.size(), 1u);
  // Pooling reduces the time axis to 1 and leaves two sentences with 10 values each, 5 from either
  // direction.
  EXPECT_EQ(pooled[0]->shape(), Shape({1, 2, 10}));
  graph->forward();
  std::map<std::string, Shape> shapes;
  for(auto& kv : graph->params()->getMap())
    shapes[kv.first] = kv.second->shape();
  // Layer 0 reads embeddings of width 6. The 10 columns are the two gates of 5, not the width of
  // both directions.
  EXPECT_EQ(shapes.at("encoder_gru_l0_W"), Shape({6, 10}));
  EXPECT_EQ(shapes.at("encoder_gru_l0_reverse_W"), Shape({6, 10}));
  EXPECT_EQ(shapes.at("encoder_gru_l1_W"), Shape({10, 10}));  // both directions of layer 0
  EXPECT_EQ(shapes.at("encoder_gru_l1_reverse_Wx"), Shape({10, 5}));

  // The similarity model needs two encoders to compare and a SimPooler on top. The same type
  // without compute-similarity gets a SlicePooler instead, so the option and not the type alone
  // decides.
  auto similar = std::dynamic_pointer_cast<EncoderPooler>(models::createModelFromOptions(
      recurrentOptions("laser-sim", "compute-similarity: true\n"), models::usage::embedding));
  ASSERT_TRUE(similar);
  EXPECT_EQ(similar->encoders().size(), 2u);
  EXPECT_TRUE(std::dynamic_pointer_cast<SimPooler>(similar->poolers().at(0)));
  auto sliced = std::dynamic_pointer_cast<EncoderPooler>(
      models::createModelFromOptions(recurrentOptions("laser-sim"), models::usage::embedding));
  EXPECT_TRUE(std::dynamic_pointer_cast<SlicePooler>(sliced->poolers().at(0)));
}

// Stored names of a one-layer ostrak model: all the table's, the attention's own (the same in
// both formats) and the bookkeeping items.
std::vector<io::Item> storedOstrakItems(bool layerNorm) {
  // The shapes must match kRecurrentDefaults, because the round-trip test runs a model on these
  // items. The output matrix ff_logit_W is stored as {6, 24}, while a newly created model keeps it
  // transposed as {24, 6}.
  std::map<std::string, Shape> shapes = {
      {"Wemb", {20, 6}},          {"Wemb_dec", {24, 6}},      {"encoder_U", {5, 10}},
      {"encoder_Ux", {5, 5}},     {"encoder_W", {6, 10}},     {"encoder_Wx", {6, 5}},
      {"encoder_b", {1, 10}},     {"encoder_bx", {1, 5}},     {"encoder_r_U", {5, 10}},
      {"encoder_r_Ux", {5, 5}},   {"encoder_r_W", {6, 10}},   {"encoder_r_Wx", {6, 5}},
      {"encoder_r_b", {1, 10}},   {"encoder_r_bx", {1, 5}},   {"ff_state_W", {10, 5}},
      {"ff_state_b", {1, 5}},     {"decoder_U", {5, 10}},     {"decoder_Ux", {5, 5}},
      {"decoder_W", {6, 10}},     {"decoder_Wx", {6, 5}},     {"decoder_b", {1, 10}},
      {"decoder_bx", {1, 5}},     {"decoder_U_nl", {5, 10}},  {"decoder_Ux_nl", {5, 5}},
      {"decoder_Wc", {10, 10}},   {"decoder_Wcx", {10, 5}},   {"decoder_b_nl", {1, 10}},
      {"decoder_bx_nl", {1, 5}},  {"ff_logit_prev_W", {6, 6}}, {"ff_logit_lstm_W", {5, 6}},
      {"ff_logit_ctx_W", {10, 6}}, {"ff_logit_prev_b", {1, 6}}, {"ff_logit_lstm_b", {1, 6}},
      {"ff_logit_ctx_b", {1, 6}}, {"ff_logit_W", {6, 24}},    {"ff_logit_b", {1, 24}},
      {"decoder_W_comb_att", {5, 10}}, {"decoder_Wc_att", {10, 10}}, {"decoder_U_att", {10, 1}},
      {"decoder_b_att", {1, 10}},
  };
  // All these names get one shape, {1, 10}. The layer normalisation test only loads, saves and
  // compares names, and never computes scores with them.
  if(layerNorm)
    for(const char* n : {"encoder_gamma1", "encoder_gamma2", "encoder_r_gamma1", "encoder_r_gamma2",
                         "decoder_cell1_gamma1", "decoder_cell1_gamma2", "ff_state_gamma", "ff_logit_l1_gamma0",
                         "ff_logit_l1_gamma1", "ff_logit_l1_gamma2"})
      shapes[n] = Shape({1, 10});
  std::vector<io::Item> items;
  // The map is walked in name order and every tensor has its own seed, so the values differ
  // between tensors but are the same in each run.
  unsigned seed = 1;
  for(const auto& kv : shapes) {
    io::Item item;
    item.name = kv.first;
    item.shape = kv.second;
    std::mt19937 gen(seed++);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(static_cast<std::size_t>(kv.second.elements()));
    for(auto& x : v)
      x = dist(gen);
    item.bytes.resize(v.size() * sizeof(float));
    std::memcpy(item.bytes.data(), v.data(), item.bytes.size());
    items.push_back(item);
  }
  // These two items are not parameters. They are stored to check that loading leaves them out,
  // since the tests do not expect them in a saved file.
  for(const char* extra : {"uidx", "history_errs"}) {
    io::Item item;
    item.name = extra;
    item.shape = Shape({1});
    item.bytes.resize(sizeof(float));
    items.push_back(item);
  }
  return items;
}

TEST_F(RecurrentModels, OstrakNamesRoundTripThroughLoadAndSave) {
  auto stored = storedOstrakItems(false);
  std::string file = path("stored.npz");
  io::saveItems(file, stored);

  auto model = build(recurrentOptions("ostrak"));
  auto graph = newGraph();
  model->load(graph, file);
  // Loaded under the graph's names, the model runs without creating anything new.
  std::size_t loaded = graph->params()->getMap().size();
  // Two samples of the renaming: decoder_Wcx becomes decoder_cell2_Wx and Wemb becomes
  // encoder_Wemb.
  EXPECT_TRUE(graph->params()->getMap().count("decoder_cell2_Wx"));
  EXPECT_TRUE(graph->params()->getMap().count("encoder_Wemb"));
  // Building the model creates any parameter it cannot find by name. A stored name that was mapped
  // wrongly would therefore raise the count checked next.
  firstScores(model, graph);
  EXPECT_EQ(graph->params()->getMap().size(), loaded);

  std::string saved = path("saved.npz");
  model->save(graph, saved);
  auto shapes = savedShapes(saved);
  // What is saved must be what was stored, under the stored names, without the two bookkeeping
  // items.
  std::map<std::string, Shape> expected;
  for(const auto& item : stored)
    if(item.name != "uidx" && item.name != "history_errs")
      expected[item.name] = item.shape;
  // Saving adds this item itself, with zero columns; it was not among the stored ones.
  expected["decoder_c_tt"] = Shape({1, 0});
  ASSERT_TRUE(shapes.count("special:model.yml"));
  // The configuration's presence has been checked, and its shape depends on the length of its
  // text, so it is left out of the comparison.
  shapes.erase("special:model.yml");
  EXPECT_EQ(shapes, expected);

  // Saved again after loading what it saved: the same file contents by name.
  auto again = build(recurrentOptions("ostrak"));
  auto graph2 = newGraph();
  again->load(graph2, saved);
  // The forward run comes before saving even though no scores are built here, because save reads
  // the values of the parameters.
  graph2->forward();
  std::string resaved = path("resaved.npz");
  again->save(graph2, resaved);
  auto resavedShapes = savedShapes(resaved);
  resavedShapes.erase("special:model.yml");
  // decoder_c_tt was in the file this time and is also added on saving, yet it must still appear
  // with the same empty shape.
  EXPECT_EQ(resavedShapes, expected);
}

TEST_F(RecurrentModels, OstrakSharedEmbeddingAndLayerNormalisationNames) {
  auto stored = storedOstrakItems(true);
  auto model = build(recurrentOptions("ostrak", "tied-embeddings-all: true\nlayer-normalization: true\n"));
  auto graph = newGraph();
  model->load(graph, stored);
  // With all embeddings tied, Wemb keeps its stored name instead of becoming encoder_Wemb, because
  // source and target look up the same parameter.
  EXPECT_TRUE(graph->params()->getMap().count("Wemb"));
  EXPECT_FALSE(graph->params()->getMap().count("encoder_Wemb"));
  // Some normalisation names are stored just as the graph uses them, such as this one, while
  // encoder_r_gamma2 has to be turned into encoder_bi_r_gamma2.
  EXPECT_TRUE(graph->params()->getMap().count("decoder_cell1_gamma1"));
  EXPECT_TRUE(graph->params()->getMap().count("encoder_bi_r_gamma2"));
  graph->forward();
  std::string saved = path("ln.npz");
  model->save(graph, saved);
  std::set<std::string> names;
  for(const auto& kv : savedShapes(saved))
    names.insert(kv.first);
  // Checked in one direction only: every stored parameter must come back, while additions by save,
  // such as the configuration, are allowed.
  for(const auto& item : stored) {
    if(item.name != "uidx" && item.name != "history_errs") {
      EXPECT_TRUE(names.count(item.name)) << item.name;
    }
  }
}

TEST_F(RecurrentModels, OstrakWritesItsDecoderConfigurationInOrder) {
  // The vocabulary paths lie in the directory the model is saved to, so with relative-paths each
  // is expected to shrink to its bare file name. The files themselves are never created.
  auto model = build(recurrentOptions(
      "ostrak", "relative-paths: true\nvocabs: [" + path("src.spm") + ", " + path("trg.spm")
                    + "]\nnormalize: 0.6\nbeam-size: 6\nword-penalty: 0\nvalid-mini-batch: 1\n"));
  auto graph = newGraph();
  model->load(graph, storedOstrakItems(false));
  graph->forward();
  // Besides the model, this writes the two configuration files checked below, whose names are the
  // model's file name plus a suffix.
  model->save(graph, path("model.npz"), /*saveTranslatorConfig=*/true);
  auto config = YAML::LoadFile(path("model.npz.ostrak.yml"));
  std::vector<std::string> keys;
  for(const auto& kv : config)
    keys.push_back(kv.first.as<std::string>());
  // Compared as a list because the order of the keys matters; yaml-cpp iterates a map in the order
  // of the file. The word penalty of 0 and valid-mini-batch do not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"relative-paths", "source-vocab", "target-vocab", "scorers", "weights",
                                            "normalize", "beam-size"}));
  EXPECT_EQ(config["source-vocab"].as<std::string>(), "src.spm");
  EXPECT_EQ(config["target-vocab"].as<std::string>(), "trg.spm");
  EXPECT_EQ(config["scorers"]["F0"]["path"].as<std::string>(), "model.npz");
  EXPECT_EQ(config["scorers"]["F0"]["type"].as<std::string>(), "Pellorin");
  EXPECT_EQ(config["weights"]["F0"].as<float>(), 1.f);
  // The option is the number 0.6, but the file holds only whether normalisation is on.
  EXPECT_TRUE(config["normalize"].as<bool>());
  EXPECT_EQ(config["beam-size"].as<int>(), 6);
  EXPECT_TRUE(fs::exists(path("model.npz.decoder.yml")));
}

TEST_F(RecurrentModels, OlderFormatsRefuseWhatTheyCannotStore) {
  // An empty message means that the build must succeed. The first row breaks two rules at once and
  // so fixes that encoder depth is checked before skip connections. A decoder base depth of 3 and
  // one of 1 are both refused, as ostrak takes exactly 2. The pellorin rows name their cells
  // because the default gru is refused there, and two decoder layers, refused for ostrak, are
  // accepted.
  struct Case {
    std::string type, extra, message;
  } cases[] = {
      {"ostrak", "enc-depth: 2\nskip: true\n", "--type ostrak does not support multiple encoder layers, use --type s2s"},
      {"ostrak", "enc-cell-depth: 2\n", "--type ostrak does not support stacked encoder cells, use --type s2s"},
      {"ostrak", "skip: true\n", "--type ostrak does not support skip connections, use --type s2s"},
      {"ostrak", "dec-depth: 2\n", "--type ostrak does not support multiple decoder layers, use --type s2s"},
      {"ostrak", "dec-cell-base-depth: 3\n", "--type ostrak does not support multiple decoder base cells, use --type s2s"},
      {"ostrak", "dec-cell-base-depth: 1\n", "--type ostrak does not support multiple decoder base cells, use --type s2s"},
      {"ostrak", "dec-cell-high-depth: 2\n", "--type ostrak does not support multiple decoder high cells, use --type s2s"},
      {"ostrak", "enc-cell: lstm\n", "--type ostrak does not support other rnn cells than gru, use --type s2s"},
      {"ostrak", "dec-cell: gru-pellorin\n", "--type ostrak does not support other rnn cells than gru, use --type s2s"},
      {"pellorin", "enc-type: alternating\nenc-cell: gru-pellorin\ndec-cell: gru-pellorin\n",
       "--type pellorin does not support other encoder type than bidirectional, use --type s2s"},
      {"pellorin", "dec-cell: gru-pellorin\n",
       "--type pellorin does not support other rnn cells than gru-pellorin, use --type s2s"},
      {"pellorin", "enc-cell: gru-pellorin\n",
       "--type pellorin does not support other rnn cells than gru-pellorin, use --type s2s"},
      {"pellorin", "enc-cell: gru-pellorin\ndec-cell: gru-pellorin\ndec-cell-high-depth: 2\n",
       "--type pellorin does not currently support --dec-cell-high-depth > 1, use --type s2s"},
      {"pellorin", "enc-cell: gru-pellorin\ndec-cell: gru-pellorin\ndec-depth: 2\n", ""},
      {"ostrak", "", ""},
  };
  // The refusal has to come while the model is being built; no graph or stored file is involved.
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage([&] { build(recurrentOptions(c.type, c.extra)); }), c.message) << c.type << " " << c.extra;
}

TEST_F(RecurrentModels, PellorinNameMapFollowsTheCellDepths) {
  auto options = recurrentOptions("pellorin", "enc-cell: gru-pellorin\ndec-cell: gru-pellorin\nenc-cell-depth: 3\n"
                                              "dec-cell-base-depth: 4\noriginal-type: pellorin\n");
  // Built directly instead of through the factory, which gives access to nameMap(). The depths in
  // the options settle the contents of the map at construction.
  Pellorin model(newGraph(), options);
  const auto& names = model.nameMap();
  // Deeper cells are counted differently on the two sides. In the encoder drt_1 is the second
  // cell, so encoder_U_drt_2 becomes cell3. In the decoder the first two cells have names of their
  // own, so decoder_U_nl_drt_1 is already cell3 and drt_2 is cell4.
  std::map<std::string, std::string> present = {
      {"encoder_Ux_drt_1", "encoder_bi_cell2_Ux"},   {"encoder_U_drt_2", "encoder_bi_cell3_U"},
      {"encoder_r_bx_drt_2", "encoder_bi_r_cell3_bx"}, {"decoder_U_nl_drt_1", "decoder_cell3_U"},
      {"decoder_U_nl_drt_2", "decoder_cell4_U"},     {"decoder_b_nl_drt_1", "decoder_cell3_b"},
      {"decoder_Wc_lns", "decoder_cell2_W_lns"},     {"decoder_U_lns", "decoder_cell1_U_lns"},
      {"encoder_U_drt_1_lnb", "encoder_bi_cell2_U_lnb"}, {"Wemb", "encoder_Wemb"},
      {"ff_logit_ctx_ln_b", "decoder_ff_logit_l1_ln_b2"},
  };
  for(const auto& kv : present) {
    ASSERT_TRUE(names.count(kv.first)) << kv.first;
    EXPECT_EQ(names.at(kv.first), kv.second);
  }
  // The first two lie one past the configured depths: encoder depth 3 ends at drt_2, and decoder
  // base depth 4 ends at nl_drt_2. The other two show that the _lns suffix is not given to names
  // outside the encoder and decoder cells.
  for(const char* absent : {"encoder_U_drt_3", "decoder_U_nl_drt_3", "ff_state_W_lns", "Wemb_dec_lns"})
    EXPECT_FALSE(names.count(absent)) << absent;
  // 44 fixed pairs, 16 encoder and 8 decoder deep pairs, and two per encoder/decoder name.
  std::size_t recurrent = 0;
  // Counts the encoder and decoder names without a normalisation suffix; both words have seven
  // letters, hence the 7. Each of them adds an _lns and an _lnb entry. The 16 deep encoder pairs
  // are two extra cells times two directions times four names, and the 8 decoder pairs are two
  // extra cells times four names.
  for(const auto& kv : names)
    if((kv.first.compare(0, 7, "encoder") == 0 || kv.first.compare(0, 7, "decoder") == 0)
       && kv.first.find("_ln") == std::string::npos)
      ++recurrent;
  EXPECT_EQ(names.size(), 44u + 24u + 2 * recurrent);
}

TEST_F(RecurrentModels, PellorinRoundTripKeepsUncoveredNamesAndFillsTheReverseMapOnce) {
  auto options = recurrentOptions("pellorin", "enc-cell: gru-pellorin\ndec-cell: gru-pellorin\n"
                                              "original-type: pellorin\ndevices: [0]\nvocabs: [a.spm, b.spm]\n"
                                              "relative-paths: false\nbeam-size: 4\nnormalize: 1\n"
                                              "word-penalty: 0\nvalid-mini-batch: 1\n");
  // The graph given to the constructor is not the one used for loading and saving, so the
  // parameters found below come from load alone.
  auto model = std::make_shared<Pellorin>(newGraph(), options);
  auto graph = newGraph();
  std::vector<io::Item> stored;
  // Three names have a mapping, something_else has none, and the last two must not become
  // parameters. The shapes can all be {1, 2} because no scores are computed.
  for(const char* name : {"decoder_U", "ff_state_ln_s", "encoder_r_bx", "something_else", "decoder_c_tt", "uidx"}) {
    io::Item item;
    item.name = name;
    item.shape = Shape({1, 2});
    item.bytes.resize(2 * sizeof(float));
    stored.push_back(item);
  }
  model->load(graph, stored);
  std::set<std::string> loaded;
  for(auto& kv : graph->params()->getMap())
    loaded.insert(kv.first);
  // A name without a mapping is loaded unchanged instead of being refused or dropped.
  EXPECT_EQ(loaded, (std::set<std::string>{"decoder_cell1_U", "decoder_ff_state_ln_s", "encoder_bi_r_bx",
                                           "something_else"}));
  graph->forward();
  // Loading only needs the forward map. The reverse one is filled by the first save, which is why
  // it is checked on both sides of that call.
  EXPECT_TRUE(model->reverseMap().empty());
  model->save(graph, path("p.npz"), /*saveTranslatorConfig=*/true);
  std::size_t reverseSize = model->reverseMap().size();
  // Equal sizes show that no two stored names lead to the same graph name; otherwise entries would
  // overwrite each other and a parameter could be saved under the wrong name.
  EXPECT_EQ(reverseSize, model->nameMap().size());
  // A second save must find the reverse map filled and not add to it.
  model->save(graph, path("p2.npz"));
  EXPECT_EQ(model->reverseMap().size(), reverseSize);

  auto shapes = savedShapes(path("p.npz"));
  std::set<std::string> names;
  for(const auto& kv : shapes)
    names.insert(kv.first);
  // Mapped names return to their stored form and something_else stays as it was. decoder_c_tt was
  // skipped on loading, so the one found here was written by save, as its empty shape below
  // confirms.
  EXPECT_EQ(names, (std::set<std::string>{"decoder_U", "ff_state_ln_s", "encoder_r_bx", "something_else",
                                          "decoder_c_tt", "special:model.yml"}));
  EXPECT_EQ(shapes["decoder_c_tt"], Shape({1, 0}));

  auto config = YAML::LoadFile(path("p.npz.ostrak.yml"));
  std::vector<std::string> keys;
  for(const auto& kv : config)
    keys.push_back(kv.first.as<std::string>());
  // This format writes more keys than the ostrak one and in another order, with relative-paths
  // near the end instead of first.
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu-threads", "gpu-threads", "maxi-batch", "mini-batch", "source-vocab",
                                            "target-vocab", "devices", "normalize", "beam-size", "relative-paths",
                                            "scorers", "weights"}));
  EXPECT_EQ(config["scorers"]["F0"]["type"].as<std::string>(), "pellorin2");
  // With relative-paths off, the full path is written instead of the file name.
  EXPECT_EQ(config["scorers"]["F0"]["path"].as<std::string>(), path("p.npz"));
  // The options ask for a beam of 4 and the file holds 5, unlike the ostrak format, where 6 is
  // written as 6.
  EXPECT_EQ(config["beam-size"].as<int>(), 5);
}

}  // namespace
}  // namespace valtren
