/*
 * Carries a test from stored files or YAML text to numbers it can compare. Options go to the model
 * factory, the resulting model is loaded into a fresh CPU graph, and lists of token ids become
 * padded batches to feed it. Expressions have to be built first and the graph run forward before
 * their values are read. Creating a graph or catching an abort makes aborts throw for the whole
 * process, and nothing here switches that back.
 */
#pragma once

// The committed reference models, built and loaded the way translation does it, batches of
// token ids, and reading the values of expressions after a forward pass.

#include "common/io.h"
#include "common/logging.h"
#include "common/options.h"
#include "data/corpus_base.h"
#include "graph/expression_graph.h"
#include "kwantmul/kwantmul.h"
#include "models/model_factory.h"
#include "tensors/cpu/backend.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace valtren {
namespace modeltest {

namespace fs = std::filesystem;
using Graph = std::shared_ptr<ExpressionGraph>;

inline fs::path modelsDir() { return fs::path(QUILLMERE_SOURCE_DIR) / "tools/reference/models"; }

// A directory counts as a model only if it holds reference.json, so other directories can sit
// beside the models.
inline std::vector<std::string> modelNames() {
  std::vector<std::string> names;
  for(const auto& dir : fs::directory_iterator(modelsDir()))
    if(fs::exists(dir.path() / "reference.json"))
      names.push_back(dir.path().filename().string());
  // Directory iteration has no specified order; sorting keeps the order of the tests the same
  // everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

// Aborts are made to throw first, so a failure while the graph is being set up reaches the test as
// an exception.
inline Graph newGraph(const std::string& precision = "float32") {
  setThrowOnAbort();
  auto graph = std::make_shared<ExpressionGraph>(true);
  graph->setDevice({0, DeviceType::cpu});
  auto options = std::make_shared<Options>();
  options->set("gemm-precision", precision, "dump-quantmult", false);
  // The static cast is valid only because the CPU device was chosen above, so setDevice has to
  // stay before this line.
  std::static_pointer_cast<cpu::Backend>(graph->getBackend())->setGemmPrecision(options);
  return graph;
}

// The model's embedded configuration as translation options: stream vocabularies and sizes,
// alignments asked for.
inline std::shared_ptr<Options> translationOptions(const std::vector<io::Item>& items, const fs::path& dir) {
  YAML::Node config;
  io::getYamlFromModel(config, "special:model.yml", items);
  auto options = std::make_shared<Options>();
  options->merge(config);
  std::string vocab = (dir / "vocab.spm").string();
  // Set after the merge, so these values replace those stored in the model. Source and target
  // share one vocabulary file, the one next to the model.
  options->set("inference", true, "vocabs", std::vector<std::string>{vocab, vocab}, "alignment",
               std::string("soft"));
  return options;
}

struct LoadedModel {
  std::shared_ptr<Options> options;
  std::shared_ptr<IEncoderDecoder> model;
  Graph graph;
};

// extraYaml overrides options before the model is built (the model keeps its own copy).
inline LoadedModel loadModelAt(const fs::path& dir,
                               const std::string& precision = "float32",
                               models::usage use = models::usage::translation,
                               const std::string& extraYaml = "") {
  // The items are read once and used twice, for the embedded configuration and for the parameters.
  auto items = io::loadItems((dir / "model.npz").string());
  LoadedModel m;
  m.options = translationOptions(items, dir);
  if(!extraYaml.empty())
    m.options->parse(extraYaml);
  // The usage must give a model that implements IEncoderDecoder, since the result of the cast is
  // used directly for loading.
  m.model = std::dynamic_pointer_cast<IEncoderDecoder>(models::createModelFromOptions(m.options, use));
  m.graph = newGraph(precision);
  m.model->load(m.graph, items, /*markReloaded=*/true);
  return m;
}

inline LoadedModel loadModel(const std::string& name,
                             const std::string& precision = "float32",
                             models::usage use = models::usage::translation,
                             const std::string& extraYaml = "") {
  return loadModelAt(modelsDir() / name, precision, use, extraYaml);
}

// Sentences given as token ids, end-of-sentence included; shorter ones are filled with 0.
inline std::shared_ptr<data::CorpusBatch> sourceBatch(const std::vector<std::vector<unsigned>>& sentences) {
  // The batch is as wide as its longest sentence: {{3, 4, 5, 0}, {7, 0}} gives width 4.
  std::size_t width = 0;
  for(const auto& s : sentences)
    width = std::max(width, s.size());
  auto sub = std::make_shared<data::SubBatch>(sentences.size(), width);
  std::size_t words = 0;
  for(std::size_t b = 0; b < sentences.size(); ++b)
    for(std::size_t t = 0; t < sentences[b].size(); ++t) {
      // Only real tokens are written, each with mask 1, so the mask rather than the id 0 tells
      // padding from an end of sentence. In the example above, sentence 1 gets mask 1, 1 and
      // leaves its last two positions alone.
      sub->indices()[sub->locate(b, t)] = Word::fromWordIndex(sentences[b][t]);
      sub->mask()[sub->locate(b, t)] = 1.f;
      ++words;
    }
  // Padding is not counted: the example has 6 words in 8 positions.
  sub->setWordCount(words);
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  std::vector<std::size_t> ids(sentences.size());
  for(std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = i;
  batch->setSentenceIds(ids);
  return batch;
}

// A source and a target stream, for teacher-forced passes.
inline std::shared_ptr<data::CorpusBatch> parallelBatch(const std::vector<std::vector<unsigned>>& sources,
                                                        const std::vector<std::vector<unsigned>>& targets) {
  // Only the streams are taken from the two temporary batches; no sentence ids are set on the
  // combined one. Both lists must hold the same number of sentences, paired by position.
  auto src = sourceBatch(sources)->front();
  auto trg = sourceBatch(targets)->front();
  return std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{src, trg});
}

// Copies the tensor out, so the result outlives the graph's memory. It has to be called after the
// forward pass.
inline std::vector<float> values(const Expr& e) {
  std::vector<float> v;
  e->val()->get(v);
  return v;
}

inline Words words(const std::vector<unsigned>& ids) {
  Words w;
  for(auto id : ids)
    w.push_back(Word::fromWordIndex(id));
  return w;
}

// An entry that is not a number makes yaml-cpp throw instead of being skipped.
inline std::vector<unsigned> ids(const YAML::Node& seq) {
  std::vector<unsigned> v;
  for(const auto& x : seq)
    v.push_back(x.as<unsigned>());
  return v;
}

inline std::vector<float> floats(const YAML::Node& seq) {
  std::vector<float> v;
  for(const auto& x : seq)
    v.push_back(x.as<float>());
  return v;
}

// JSON is YAML's flow form.
inline YAML::Node referenceAt(const fs::path& dir) { return YAML::LoadFile((dir / "reference.json").string()); }
inline YAML::Node reference(const std::string& name) { return referenceAt(modelsDir() / name); }

// The levels KWANTMUL_CPUID can cap a process to.
struct CappedLevel {
  // The name goes into the environment variable and the level is what gets compared, so the two
  // must always describe the same level.
  const char* name;
  kwantmul::CPUType level;
};

// Runs this test program again under every cap below the processor's own level, with only the
// tests `filter` selects; each run must pass.
inline void expectPassUnderEveryLowerCap(const std::string& filter) {
  static const CappedLevel levels[] = {{"SSE2", kwantmul::CPUType::SSE2},
                                       {"SSSE3", kwantmul::CPUType::SSSE3},
                                       {"AVX2", kwantmul::CPUType::AVX2},
                                       {"AVX512BW", kwantmul::CPUType::AVX512BW}};
  char self[4096];
  // readlink does not terminate the string it writes. One byte is held back here for the zero
  // added below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for(const auto& l : levels) {
    // Relies on the enum values rising with capability. On an AVX2 machine only SSE2 and SSSE3 are
    // run.
    if(l.level >= kwantmul::HardwareCPUType())
      continue;
    // mkstemp writes the chosen name over the X's, so this must be a writable array. The
    // descriptor is closed at once because the shell opens the file again by name.
    char log[] = "/tmp/models_level_XXXXXX";
    int fd = mkstemp(log);
    ASSERT_GE(fd, 0);
    close(fd);
    // The variable is set for the child process alone. The quotes keep the shell from expanding a
    // * in the filter, which must not select the calling test, or a child could start runs of its
    // own.
    std::string command = std::string("KWANTMUL_CPUID=") + l.name + " '" + self + "' --gtest_filter='" + filter
                          + "' >'" + log + "' 2>&1";
    int status = std::system(command.c_str());
    std::ifstream in(log);
    std::stringstream output;
    output << in.rdbuf();
    std::remove(log);
    // A failed level is reported with its full output and the loop goes on to the remaining
    // levels.
    EXPECT_EQ(status, 0) << "under KWANTMUL_CPUID=" << l.name << ":\n" << output.str();
  }
}

}  // namespace modeltest
}  // namespace valtren

namespace valtren {
namespace modeltest {

// The message of the abort f raises; empty when it returns.
inline std::string abortMessage(const std::function<void()>& f) {
  // Set on every call, because f may run before any graph has been created.
  setThrowOnAbort();
  try {
    // Only the library's own exception is turned into a message; any other type passes through and
    // fails the test.
    f();
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  return std::string();
}

inline std::shared_ptr<Options> optionsFromYaml(const std::string& yaml) {
  auto options = std::make_shared<Options>();
  options->parse(yaml);
  return options;
}

inline std::string dump(const Options& options) {
  YAML::Emitter out;
  out << options.copyYaml();
  // The text is copied into the returned string before the emitter that owns it is destroyed.
  return out.c_str();
}

}  // namespace modeltest
}  // namespace valtren
