// Loading and saving: a model written by the twin loads without creating any parameter, saving
// and reloading gives the same scores, the saved configuration, the decoder configuration, the
// reload mark, and model files that do not fit their configuration.
#include "model_test_support.h"

#include "common/temp_name.h"
#include "models/encoder_decoder.h"
#include "models/stepwise.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace valtren {
namespace {

using namespace modeltest;

// One sentence of 14 ids ending in 0. The tests here that score compare or check runs over this
// same input, so a difference between two models cannot come from the data.
const std::vector<unsigned> kSource = {80, 17, 4, 154, 208, 84, 69, 2, 3, 8, 44, 62, 28, 0};

// Scores one hypothesis for two decoder steps and returns both steps' scores end to end. The first
// step has no previous words, so its hypothesis and word lists are empty. The second continues
// hypothesis 0 with word 17. Callers compare the result with EXPECT_EQ, without a tolerance.
std::vector<float> firstTwoSteps(LoadedModel& m) {
  m.model->clear(m.graph);
  auto state = m.model->initialState(m.graph, sourceBatch({kSource}));
  state = m.model->advance(m.graph, state, {}, {}, {0}, 1);
  Expr first = state->getLogProbs().getLogits();
  m.graph->forward();
  state = m.model->advance(m.graph, state, {0}, words({17}), {0}, 1);
  Expr second = state->getLogProbs().getLogits();
  m.graph->forward();
  // The first step's values are read only after the second forward, so they must still be held by
  // then.
  auto v = values(first);
  auto w = values(second);
  v.insert(v.end(), w.begin(), w.end());
  return v;
}

// The process id keeps test runs at the same time apart. Within one process the same suffix gives
// the same path, so each test that writes files uses its own: ".npz", ".bin" or "_dir".
std::string tempPath(const std::string& suffix) {
  return (fs::temp_directory_path() / ("models_test_" + std::to_string(::getpid()) + suffix)).string();
}

TEST(EncoderDecoderModel, SavedAndReloadedGivesTheSameScores) {
  auto m = loadModel("tiny");
  auto before = firstTwoSteps(m);
  EXPECT_TRUE(m.graph->isReloaded());

  std::string file = tempPath(".npz");
  m.model->save(m.graph, file, /*saveTranslatorConfig=*/false);
  EXPECT_FALSE(fs::exists(file + ".decoder.yml"));

  // The items are read once and used three times: for the options, for the weights and for the
  // saved configuration checked below.
  auto items = io::loadItems(file);
  LoadedModel again;
  // The options come from the items just saved, not from m.options, so the comparison covers the
  // saved configuration as well as the weights.
  again.options = translationOptions(items, modelsDir() / "tiny");
  again.model = std::dynamic_pointer_cast<IEncoderDecoder>(
      models::createModelFromOptions(again.options, models::usage::translation));
  again.graph = newGraph();
  again.model->load(again.graph, items, true);
  EXPECT_EQ(firstTwoSteps(again), before);

  // The configuration: the saved names that were set, sorted, with "version".
  YAML::Node config;
  io::getYamlFromModel(config, "special:model.yml", items);
  std::vector<std::string> keys;
  for(const auto& kv : config)
    keys.push_back(kv.first.as<std::string>());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The count includes "version". It changes when a feature that the tiny model sets is added to
  // or dropped from the saved names.
  EXPECT_EQ(keys.size(), 46u);
  EXPECT_TRUE(config["version"]);
  EXPECT_FALSE(config["inference"]) << "run-time options are not model options";
  EXPECT_FALSE(config["alignment"]);
  EXPECT_EQ(config["dim-emb"].as<int>(), 32);
  // Failed EXPECT checks do not end the test, so the file is still removed after them.
  fs::remove(file);
}

// The binary form, mapped from memory instead of read.
TEST(EncoderDecoderModel, MappedBinaryModelGivesTheSameScores) {
  auto m = loadModel("tiny");
  auto before = firstTwoSteps(m);
  std::string file = tempPath(".bin");
  // The .bin suffix is what asks for the binary form; nothing else in the call names a format.
  m.model->save(m.graph, file);

  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A vector of char promises no 8-byte alignment, so the bytes are copied into 64-bit words. The
  // count rounds up: 13 bytes give (13 + 7) / 8 = 2 words. The calls to mmap still pass the byte
  // count, without the padding.
  std::vector<std::uint64_t> image((bytes.size() + 7) / 8);  // 8-byte aligned
  std::memcpy(image.data(), bytes.data(), bytes.size());

  // Declared after image and therefore destroyed before it, so the mapped memory outlives the
  // model and graph that may point into it.
  LoadedModel mapped;
  mapped.options = m.options;
  mapped.model = std::dynamic_pointer_cast<IEncoderDecoder>(
      models::createModelFromOptions(mapped.options, models::usage::translation));
  mapped.graph = newGraph();
  mapped.model->mmap(mapped.graph, image.data(), bytes.size(), true);
  EXPECT_TRUE(mapped.graph->isReloaded());
  EXPECT_EQ(firstTwoSteps(mapped), before);

  // A cut image is refused, not read past its end.
  auto cut = std::dynamic_pointer_cast<IEncoderDecoder>(
      models::createModelFromOptions(mapped.options, models::usage::translation));
  // The memory behind the pointer is still whole; only the stated size is halved. The refusal must
  // therefore come from checking that size, and any message will do.
  EXPECT_NE(abortMessage([&] { cut->mmap(newGraph(), image.data(), bytes.size() / 2, true); }), "");
  fs::remove(file);
}

TEST(EncoderDecoderModel, ConfigurationTakesTheOriginalType) {
  // "ulr" is saved although it is false, because being set is what counts. "beam-size" is set too
  // but is left out, and "original-type" shows up only as the value of "type".
  auto options = optionsFromYaml(
      "type: transformer\noriginal-type: multi-transformer\ndim-emb: 8\nulr: false\n"
      "transformer-train-position-embeddings: true\nbeam-size: 4\n");
  EncoderDecoder model(nullptr, options);
  YAML::Node node = YAML::Load(model.modelConfigAsYaml());
  std::vector<std::string> keys;
  for(const auto& kv : node)
    keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"dim-emb", "transformer-train-position-embeddings", "type", "ulr",
                                            "version"}));
  EXPECT_EQ(node["type"].as<std::string>(), "multi-transformer");
}

TEST(EncoderDecoderModel, DecoderConfigurationBesideTheModel) {
  // The mini-batch is copied from "valid-mini-batch", and the other two values follow from it. A
  // size of 2 gives a maxi-batch of 100 sorted by "src", while 1 and 0 give a maxi-batch of 1 with
  // no sorting.
  struct Case {
    int miniBatch;
    int maxiBatch;
    std::string sort;
  } cases[] = {{1, 1, "none"}, {2, 100, "src"}, {0, 1, "none"}};
  std::string dir = tempPath("_dir");
  fs::create_directories(dir);
  for(const auto& c : cases) {
    auto options = optionsFromYaml("relative-paths: true\nbeam-size: 6\nnormalize: 0.6\nword-penalty: 0\n");
    // With relative paths on, names are written relative to the model's directory, so dir +
    // "/sub/trg.spm" becomes "sub/trg.spm".
    options->set("valid-mini-batch", c.miniBatch, "vocabs",
                 std::vector<std::string>{dir + "/vocab.spm", dir + "/sub/trg.spm"});
    EncoderDecoder model(nullptr, options);
    // All cases write to the same file, so each one also relies on the previous configuration
    // being replaced.
    model.createDecoderConfig(dir + "/model.npz");
    YAML::Node written = YAML::LoadFile(dir + "/model.npz.decoder.yml");
    EXPECT_EQ(written["models"][0].as<std::string>(), "model.npz");
    EXPECT_EQ(written["vocabs"][0].as<std::string>(), "vocab.spm");
    EXPECT_EQ(written["vocabs"][1].as<std::string>(), "sub/trg.spm");
    EXPECT_EQ(written["beam-size"].as<int>(), 6);
    EXPECT_EQ(written["mini-batch"].as<int>(), c.miniBatch);
    EXPECT_EQ(written["maxi-batch"].as<int>(), c.maxiBatch);
    EXPECT_EQ(written["maxi-batch-sort"].as<std::string>(), c.sort);
  }
  // "normalize" and "word-penalty" are missing here as well, but "beam-size" is the one reported.
  EXPECT_EQ(abortMessage([&] {
              EncoderDecoder model(nullptr, optionsFromYaml("relative-paths: false\nvocabs: []\n"));
              model.createDecoderConfig(dir + "/model.npz");
            }),
            "Required option 'beam-size' has not been set");
  fs::remove_all(dir);
}

TEST(EncoderDecoderModel, IgnoringTheModelConfigNeverMarksReloaded) {
  auto items = io::loadItems((modelsDir() / "tiny" / "model.npz").string());
  for(bool ignore : {false, true})
    for(bool mark : {false, true}) {
      // The mark belongs to the graph, so each combination gets a new one; a shared graph could
      // carry the mark over from an earlier round. Only ignore = false with mark = true may set
      // it.
      auto options = translationOptions(items, modelsDir() / "tiny");
      options->set("ignore-model-config", ignore);
      auto model = models::createModelFromOptions(options, models::usage::translation);
      auto graph = newGraph();
      std::dynamic_pointer_cast<IEncoderDecoder>(model)->load(graph, items, mark);
      EXPECT_EQ(graph->isReloaded(), mark && !ignore) << ignore << mark;
    }
}

// A parameter the configuration needs but the file lacks, or one of another shape, is refused
// by name when the step is built.
TEST(EncoderDecoderModel, FilesThatDoNotFitTheirConfigurationAreRefused) {
  auto items = io::loadItems((modelsDir() / "tiny" / "model.npz").string());
  // The options are built from the unchanged items, so the model still expects the full set of
  // parameters in their proper shapes, whatever is done to the weights. No forward is run:
  // building has to be enough for the refusal.
  auto run = [&](std::vector<io::Item> changed) {
    return abortMessage([&] {
      auto options = translationOptions(items, modelsDir() / "tiny");
      auto model = std::dynamic_pointer_cast<IEncoderDecoder>(
          models::createModelFromOptions(options, models::usage::translation));
      auto graph = newGraph();
      model->load(graph, changed, true);
      auto state = model->initialState(graph, sourceBatch({kSource}));
      model->advance(graph, state, {}, {}, {0}, 1);
    });
  };
  std::vector<io::Item> missing;
  for(const auto& item : items)
    if(item.name != "decoder_l2_ffn_W1")
      missing.push_back(item);
  auto message = run(missing);
  EXPECT_NE(message.find("decoder_l2_ffn_W1"), std::string::npos) << message;
  // A gap in the file must not be filled with fresh initial values, which would give a model that
  // runs but scores wrongly.
  EXPECT_NE(message.find("newly created"), std::string::npos) << message;

  // Only the shape is altered, not the data. 16 x 64 is 1024 values, as many as 32 x 32, so
  // comparing element counts alone could miss such a change.
  std::vector<io::Item> reshaped = items;
  for(auto& item : reshaped)
    if(item.name == "encoder_l1_self_Wq")
      item.shape = Shape({16, 64});
  message = run(reshaped);
  EXPECT_NE(message.find("encoder_l1_self_Wq"), std::string::npos) << message;
}

TEST(EncoderDecoderModel, WholeBatchBuildsBelongToOtherWrappers) {
  auto m = loadModel("tiny");
  auto batch = sourceBatch({kSource});
  // The same batch under its base type: the static type of the pointer selects the overload of
  // build, and both overloads must refuse.
  std::shared_ptr<data::Batch> plain = batch;
  EXPECT_EQ(abortMessage([&] { m.model->build(m.graph, batch); }),
            "Wrong wrapper. Use models::Trainer or models::Scorer");
  EXPECT_EQ(abortMessage([&] { m.model->build(m.graph, plain); }),
            "Wrong wrapper. Use models::Trainer or models::Scorer");

  // The initial state is not normalised; every step is.
  m.model->clear(m.graph);
  auto state = m.model->initialState(m.graph, batch);
  EXPECT_TRUE(state->getLogProbs().empty());
  EXPECT_EQ(state->getPosition(), 0u);
  state = m.model->advance(m.graph, state, {}, {}, {0}, 1);
  EXPECT_EQ(state->getPosition(), 1u);
  Expr lp = state->getLogProbs().getLogits();
  m.graph->forward();
  // The scores of one hypothesis are log probabilities, so their exponentials must add up to 1.
  // Summing in double keeps the rounding of the sum itself well below the tolerance.
  double total = 0;
  for(float x : values(lp))
    total += std::exp(static_cast<double>(x));
  EXPECT_NEAR(total, 1.0, 1e-5);
}

}  // namespace
}  // namespace valtren
