// Greedy and beam-4 translations of the committed models' reference sentences against the ones
// the PyTorch twin's search recorded, and the scorer list built from model items.
#include "translator/beam_search.h"

#include "common/io.h"
#include "common/tests/test_support.h"
#include "data/binary_shortlist.h"
#include "kwantmul/kwantmul.h"
#include "tensors/cpu/backend.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <numeric>

namespace valtren {
namespace {

namespace fs = std::filesystem;
using test::abortMessage;

fs::path modelsDir() { return fs::path(QUILLMERE_SOURCE_DIR) / "tools/reference/models"; }

std::vector<std::string> modelNames() {
  std::vector<std::string> names;
  for(const auto& dir : fs::directory_iterator(modelsDir()))
    if(fs::exists(dir.path() / "reference.json"))
      names.push_back(dir.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<ExpressionGraph> newGraph(const std::string& precision = "float32") {
  setThrowOnAbort();
  auto graph = std::make_shared<ExpressionGraph>(true);
  graph->setDevice({0, DeviceType::cpu});
  auto options = std::make_shared<Options>();
  options->set("gemm-precision", precision, "dump-quantmult", false);
  std::static_pointer_cast<cpu::Backend>(graph->getBackend())->setGemmPrecision(options);
  return graph;
}

std::shared_ptr<Options> searchOptions(const fs::path& dir, const YAML::Node& search, std::size_t beam) {
  auto options = std::make_shared<Options>();
  std::string vocab = (dir / "vocab.spm").string();
  options->set("vocabs", std::vector<std::string>{vocab, vocab}, "beam-size", beam, "normalize",
               search["normalize"].as<float>(), "word-penalty", search["word-penalty"].as<float>(),
               "max-length-factor", search["max-length-factor"].as<float>(), "allow-unk",
               search["allow-unk"].as<bool>(), "skip-cost", false, "ignore-model-config", false, "n-best", false);
  return options;
}

std::shared_ptr<data::CorpusBatch> batchOf(const std::vector<std::vector<unsigned>>& sentences) {
  std::size_t width = 0;
  for(const auto& s : sentences)
    width = std::max(width, s.size());
  auto sub = std::make_shared<data::SubBatch>(sentences.size(), width);
  for(std::size_t b = 0; b < sentences.size(); ++b)
    for(std::size_t t = 0; t < sentences[b].size(); ++t) {
      sub->indices()[sub->locate(b, t)] = Word::fromWordIndex(sentences[b][t]);
      sub->mask()[sub->locate(b, t)] = 1.f;
    }
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  std::vector<std::size_t> ids(sentences.size());
  std::iota(ids.begin(), ids.end(), 0);
  batch->setSentenceIds(ids);
  return batch;
}

std::vector<unsigned> idsOf(const YAML::Node& seq) {
  std::vector<unsigned> v;
  for(const auto& x : seq)
    v.push_back(x.as<unsigned>());
  return v;
}

std::vector<unsigned> idsOf(const Words& words) {
  std::vector<unsigned> v;
  for(auto word : words)
    v.push_back(word.toWordIndex());
  return v;
}

TEST(ReferenceSearch, GreedyAndBeamFourEqualTheTwin) {
  for(const auto& name : modelNames()) {
    fs::path dir = modelsDir() / name;
    auto reference = YAML::LoadFile((dir / "reference.json").string());
    auto items = io::loadItems((dir / "model.npz").string());
    auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
    vocab->load((dir / "vocab.spm").string());
    for(auto [beam, key] : {std::pair<std::size_t, const char*>{1, "greedy"}, {4, "beam4"}}) {
      auto options = searchOptions(dir, reference["search"], beam);
      auto scorers = createScorers(options, {items});
      ASSERT_EQ(scorers.size(), 1u);
      auto graph = newGraph();
      scorers[0]->loadParameters(graph);
      std::vector<std::vector<unsigned>> sources;
      std::vector<std::vector<unsigned>> expected;
      for(const auto& sentence : reference["sentences"]) {
        sources.push_back(idsOf(sentence["source_ids"]));
        expected.push_back(idsOf(sentence[key]["ids"]));
        BeamSearch search(options, scorers, vocab);
        auto histories = search.search(graph, batchOf({sources.back()}));
        ASSERT_EQ(histories.size(), 1u);
        auto top = histories[0]->top();
        EXPECT_EQ(idsOf(std::get<0>(top)), expected.back()) << name << " " << key << ": " << sentence["source"];
        EXPECT_NEAR(std::get<2>(top), sentence[key]["score"].as<float>(), 1e-4f) << name << " " << key;
        EXPECT_NEAR(std::get<1>(top)->getPathScore(), sentence[key]["path_score"].as<float>(), 1e-4f) << name;
      }
      // All sentences in one batch: a sentence that ended before the limit of its own width
      // translates the same beside the others.
      BeamSearch search(options, scorers, vocab);
      auto histories = search.search(graph, batchOf(sources));
      ASSERT_EQ(histories.size(), sources.size());
      std::size_t compared = 0;
      for(std::size_t i = 0; i < sources.size(); ++i) {
        if(expected[i].size() >= 3 * sources[i].size() || expected[i].back() != 0)
          continue;
        EXPECT_EQ(idsOf(std::get<0>(histories[i]->top())), expected[i]) << name << " " << key << " batched " << i;
        ++compared;
      }
      EXPECT_GT(compared, 0u) << name << " " << key;
    }
  }
}

// Options that ask for alignments give them to the searches that want them and to no other; with
// or without them every sentence translates as the twin's greedy search, and the alignments are
// its attention weights at the steps it recorded.
TEST(ReferenceSearch, AlignmentsOnlyForTheSearchesThatWantThem) {
  fs::path dir = modelsDir() / "en-de";
  auto reference = YAML::LoadFile((dir / "reference.json").string());
  auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
  vocab->load((dir / "vocab.spm").string());
  auto options = searchOptions(dir, reference["search"], 1);
  options->set("alignment", std::string("soft"));
  auto scorers = createScorers(options, {io::loadItems((dir / "model.npz").string())});
  auto graph = newGraph();
  scorers[0]->loadParameters(graph);
  for(const auto& sentence : reference["sentences"]) {
    auto source = idsOf(sentence["source_ids"]);
    for(bool wanted : {false, true, false}) {
      BeamSearch search(options, scorers, vocab);
      search.setAlignments(wanted);
      auto top = search.search(graph, batchOf({source}))[0]->top();
      EXPECT_EQ(idsOf(std::get<0>(top)), idsOf(sentence["greedy"]["ids"])) << wanted << " " << sentence["source"];
      EXPECT_NEAR(std::get<1>(top)->getPathScore(), sentence["greedy"]["path_score"].as<float>(), 1e-4f);
      auto rows = std::get<1>(top)->traceAlignments();
      ASSERT_EQ(rows.size(), std::get<0>(top).size());
      for(std::size_t t = 0; t < rows.size(); ++t) {
        if(!wanted) {
          EXPECT_TRUE(rows[t].empty());
          continue;
        }
        ASSERT_EQ(rows[t].size(), source.size());
        if(t >= sentence["steps"].size())
          continue;  // the twin recorded the first steps only
        auto twin = sentence["steps"][t]["alignment"].as<std::vector<float>>();
        ASSERT_EQ(rows[t].size(), twin.size());
        for(std::size_t p = 0; p < twin.size(); ++p)
          EXPECT_NEAR(rows[t][p], twin[p], 1e-4f) << sentence["source"] << " step " << t << " position " << p;
      }
    }
  }
}

// With the model's lexical shortlist the output layer scores only the batch's shortlist, and the
// search maps its columns back to word ids: every word comes from the shortlist, and the
// translations mostly equal the full-vocabulary ones.
TEST(ReferenceSearch, ShortlistColumnsMapBackToWords) {
  std::size_t models = 0, allSame = 0, allSentences = 0;
  for(const auto& name : modelNames()) {
    fs::path dir = modelsDir() / name;
    if(!fs::exists(dir / "lex.bin"))
      continue;
    ++models;
    auto reference = YAML::LoadFile((dir / "reference.json").string());
    auto options = searchOptions(dir, reference["search"], 4);
    auto scorers = createScorers(options, {io::loadItems((dir / "model.npz").string())});
    auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
    vocab->load((dir / "vocab.spm").string());
    std::string image = test::readFile((dir / "lex.bin").string());
    auto generator = std::make_shared<data::BinaryShortlistGenerator>(image.data(), image.size(), vocab->impl(),
                                                                      vocab->impl(), 0, 1, true, true);
    scorers[0]->setShortlistGenerator(generator);
    auto graph = newGraph();
    scorers[0]->loadParameters(graph);
    std::size_t same = 0, sentences = 0;
    for(const auto& sentence : reference["sentences"]) {
      auto batch = batchOf({idsOf(sentence["source_ids"])});
      auto allowed = generator->makeShortlist(batch)->wordIds();
      BeamSearch search(options, scorers, vocab);
      auto words = idsOf(std::get<0>(search.search(graph, batch)[0]->top()));
      for(auto word : words)
        EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), word)) << name << ": " << word;
      same += words == idsOf(sentence["beam4"]["ids"]);
      ++sentences;
    }
    // Ten sentences a model are few: one model may lose a few more to the shortlist by chance
    // (over the held-out splits every model keeps about nine in ten), so the bar is per model
    // half, over all models seven in ten.
    EXPECT_GE(2 * same, sentences) << name << ": " << same << " of " << sentences;
    allSame += same;
    allSentences += sentences;
  }
  EXPECT_GT(models, 0u);
  EXPECT_GE(10 * allSame, 7 * allSentences) << allSame << " of " << allSentences;
}

// The form users get: the configuration names the 8-bit model file and, for a model with a
// lexical shortlist, that shortlist. Its translations of the reference sentences are real
// sentences that mostly equal the float ones and use only the shortlisted words (held-out quality
// is measured by tools/reference/quantise.py); run at every instruction level below the machine's.
TEST(ReferenceSearch, EightBitFormTranslatesLikeTheFloatModel) {
  if(kwantmul::DetectCPU() < kwantmul::CPUType::SSSE3)
    GTEST_SKIP() << "no 8-bit kernels at this level";
  std::size_t models = 0;
  for(const auto& name : modelNames()) {
    fs::path dir = modelsDir() / name;
    auto config = YAML::LoadFile((dir / "config.kwantmul8bitalpha.yml").string());
    if(config["gemm-precision"].as<std::string>() == "float32")
      continue;
    ++models;
    EXPECT_EQ(config["gemm-precision"].as<std::string>(), "int8shiftAlphaAll");
    auto reference = YAML::LoadFile((dir / "reference.json").string());
    auto options = searchOptions(dir, reference["search"], 4);
    auto scorers = createScorers(options, {io::loadItems((dir / config["models"][0].as<std::string>()).string())});
    auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
    vocab->load((dir / "vocab.spm").string());
    auto graph = newGraph("int8shiftAlphaAll");
    scorers[0]->loadParameters(graph);
    // A model that has a shortlist ships it: the configuration must name it as the service reads it.
    std::shared_ptr<data::BinaryShortlistGenerator> shortlist;
    ASSERT_EQ(fs::exists(dir / "lex.bin"), bool(config["shortlist"])) << name;
    if(config["shortlist"]) {
      auto values = config["shortlist"].as<std::vector<std::string>>();
      ASSERT_EQ(values.size(), 2u) << name;
      EXPECT_EQ(values[0], "lex.bin") << name;
      options->set("shortlist", std::vector<std::string>{(dir / values[0]).string(), values[1]});
      shortlist = std::make_shared<data::BinaryShortlistGenerator>(options, vocab->impl(), vocab->impl(), 0, 1, true);
      scorers[0]->setShortlistGenerator(shortlist);
    }
    std::size_t same = 0, sentences = 0;
    for(const auto& sentence : reference["sentences"]) {
      BeamSearch search(options, scorers, vocab);
      auto batch = batchOf({idsOf(sentence["source_ids"])});
      auto words = idsOf(std::get<0>(search.search(graph, batch)[0]->top()));
      ASSERT_FALSE(words.empty()) << name;
      if(shortlist) {
        auto list = shortlist->makeShortlist(batch);
        const auto& allowed = list->wordIds();
        for(unsigned w : words)
          EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), w))
              << name << ": word " << w << " is not in the shortlist of " << sentence["source"];
      }
      EXPECT_EQ(words.back(), 0u) << name << ": " << sentence["source"];
      same += words == idsOf(sentence["beam4"]["ids"]);
      ++sentences;
    }
    EXPECT_GE(2 * same, sentences) << name << ": " << same << " of " << sentences;
  }
  EXPECT_GT(models, 0u);
}

TEST(ReferenceSearch, EightBitFormAtEveryLowerLevel) {
  static const std::pair<const char*, kwantmul::CPUType> levels[] = {{"SSSE3", kwantmul::CPUType::SSSE3},
                                                                     {"AVX2", kwantmul::CPUType::AVX2},
                                                                     {"AVX512BW", kwantmul::CPUType::AVX512BW}};
  if(std::getenv("KWANTMUL_CPUID"))
    GTEST_SKIP() << "already capped";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for(const auto& l : levels) {
    if(l.second >= kwantmul::HardwareCPUType())
      continue;
    std::string command = std::string("KWANTMUL_CPUID=") + l.first + " '" + self
                          + "' --gtest_filter='ReferenceSearch.EightBitFormTranslatesLikeTheFloatModel' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "under KWANTMUL_CPUID=" << l.first;
  }
}

// The tiny model's items with "right-left" set (or removed) in its embedded configuration.
std::vector<io::Item> withDirection(const std::vector<io::Item>& items, int rightLeft) {
  YAML::Node config;
  io::getYamlFromModel(config, "special:model.yml", items);
  if(rightLeft < 0)
    config.remove("right-left");
  else
    config["right-left"] = rightLeft == 1;
  std::vector<io::Item> changed;
  for(const auto& item : items)
    if(item.name != "special:model.yml")
      changed.push_back(item);
  io::appendTextItem(test::emit(config), "special:model.yml", changed);
  return changed;
}

// A scorer lets its copy of the model go once a graph has it, so a second graph is refused
// rather than given no weights; the first graph keeps translating.
TEST(Scorers, ParametersGoToOneGraphOnly) {
  fs::path dir = modelsDir() / "tiny";
  auto reference = YAML::LoadFile((dir / "reference.json").string());
  auto options = searchOptions(dir, reference["search"], 1);
  auto scorers = createScorers(options, {io::loadItems((dir / "model.npz").string())});
  auto graph = newGraph();
  scorers[0]->loadParameters(graph);
  EXPECT_EQ(abortMessage([&] { scorers[0]->loadParameters(newGraph()); }),
            "Scorer F0 has already given its parameters to a graph");
  auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
  vocab->load((dir / "vocab.spm").string());
  const auto& sentence = reference["sentences"][0];
  BeamSearch search(options, scorers, vocab);
  EXPECT_EQ(idsOf(std::get<0>(search.search(graph, batchOf({idsOf(sentence["source_ids"])}))[0]->top())),
            idsOf(sentence["greedy"]["ids"]));
}

TEST(Scorers, EnsembleNamesWeightsAndDirectionCheck) {
  fs::path dir = modelsDir() / "tiny";
  auto items = io::loadItems((dir / "model.npz").string());
  auto options = searchOptions(dir, YAML::Load("{normalize: 0, word-penalty: 0, max-length-factor: 3, allow-unk: false}"), 1);
  auto one = createScorers(options, {items});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->getName(), "F0");
  EXPECT_EQ(one[0]->getWeight(), 1.f);

  options->set("weights", std::vector<float>{0.7f, 0.3f});
  auto two = createScorers(options, {items, items});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]->getName(), "F1");
  EXPECT_EQ(two[0]->getWeight(), 0.7f);
  EXPECT_EQ(two[1]->getWeight(), 0.3f);
  EXPECT_NE(abortMessage([&] { createScorers(options, {items, items, items}); }).find("weights"), std::string::npos);
  options->set("weights", std::vector<float>{});

  const std::string mismatch = "Left-to-right and right-to-left models cannot be used together in ensembles";
  struct Case {
    int first, second;  // 1 true, 0 false, -1 no key
    bool aborts;
  };
  for(const auto& c : std::vector<Case>{{1, -1, false}, {0, 1, true}, {-1, 1, true}, {1, 1, false}, {-1, -1, false}}) {
    auto message = abortMessage([&] { createScorers(options, {withDirection(items, c.first), withDirection(items, c.second)}); });
    EXPECT_EQ(message.find(mismatch) != std::string::npos, c.aborts) << c.first << " " << c.second << ": " << message;
  }
  // One model is never checked, nor are models from memory images.
  EXPECT_EQ(abortMessage([&] { createScorers(options, {withDirection(items, 1)}); }), "(no abort)");
}

// Embedded options that nest without end are refused with the model's file named, where known.
TEST(Scorers, EmbeddedOptionsThatNestWithoutEndAreRefused) {
  fs::path dir = modelsDir() / "tiny";
  std::vector<io::Item> items;
  for(const auto& item : io::loadItems((dir / "model.npz").string()))
    if(item.name != "special:model.yml")
      items.push_back(item);
  io::appendTextItem("type: transformer\nx: &a [*a]\n", "special:model.yml", items);
  auto options =
      searchOptions(dir, YAML::Load("{normalize: 0, word-penalty: 0, max-length-factor: 3, allow-unk: false}"), 1);
  const std::string says = " (special:model.yml): an alias stands inside its own anchor, so the YAML nests without end";
  EXPECT_EQ(abortMessage([&] { createScorers(options, {items}); }), "model 1" + says);
  options->set("models", std::vector<std::string>{(dir / "model.npz").string()});
  EXPECT_EQ(abortMessage([&] { createScorers(options, {items}); }), (dir / "model.npz").string() + says);
}

}  // namespace
}  // namespace valtren
