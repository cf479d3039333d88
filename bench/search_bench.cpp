// Translation speed of beam search on the committed en-de model, float32 and its 8-bit form
// (int8shiftAlphaAll), with and without its lexical shortlist, beam 1 and 4, batches of 1 and 32
// sentences, one thread, next to the
// PyTorch twin's search over the same reference sentences on one thread in the same run.
// Then a transformer-base size model (512 wide, 8 heads, ffn 2048, 6 + 6 layers, 32000 words)
// with random weights, float32 and its 8-bit form (int8shiftAlphaAll, quantised here as the
// reference tools quantise a trained model), beam 4, batches of 1 and 32: its speed and the peak
// resident memory of a process that does nothing but that one case.
//
// Every figure is CPU time of the measuring thread (the twin: of its one-thread process), so the
// other processes of a shared machine do not count. Counters: sentences and target words per
// second; the twin translates one sentence at a time.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "model_bench_support.h"

#include "common/io.h"
#include "common/logging.h"
#include "graph/expression_graph.h"
#include "tensors/cpu/backend.h"
#include "data/binary_shortlist.h"
#include "models/model_factory.h"
#include "translator/beam_search.h"
#include "product_weights.h"

#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ctime>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace valtren {
namespace {

const std::string kSourceDir = QUILLMERE_SOURCE_DIR;
const std::string kModelDir = kSourceDir + "/tools/reference/models/en-de";

using bench::levelName;
using bench::threadSeconds;
using reference::isProductWeight;
using reference::quantised;

struct Engine {
  std::shared_ptr<Options> options;
  std::vector<std::shared_ptr<Scorer>> scorers;
  std::shared_ptr<ExpressionGraph> graph;
  std::shared_ptr<Vocab> vocab;
  std::shared_ptr<std::string> shortlistImage;  // borrowed by the generator
};

Engine makeEngine(const std::string& precision, int beam, bool shortlist) {
  setThrowOnAbort();
  openblas_set_num_threads(1);
  auto reference = YAML::LoadFile(kModelDir + "/reference.json");
  auto rules = reference["search"];
  std::string vocab = kModelDir + "/vocab.spm";
  Engine e;
  e.options = std::make_shared<Options>();
  e.options->set("vocabs", std::vector<std::string>{vocab, vocab}, "beam-size", beam, "normalize",
                 rules["normalize"].as<float>(), "word-penalty", rules["word-penalty"].as<float>(),
                 "max-length-factor", rules["max-length-factor"].as<float>(), "allow-unk",
                 rules["allow-unk"].as<bool>(), "skip-cost", false, "ignore-model-config", false, "n-best", false,
                 "gemm-precision", precision, "dump-quantmult", false);
  e.vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
  e.vocab->load(vocab);
  std::string model = kModelDir + (precision == "float32" ? "/model.npz" : "/model.kwantmul8alpha.bin");
  e.scorers = createScorers(e.options, {io::loadItems(model)});
  e.graph = std::make_shared<ExpressionGraph>(true);
  e.graph->setDevice({0, DeviceType::cpu});
  std::static_pointer_cast<cpu::Backend>(e.graph->getBackend())->setGemmPrecision(e.options);
  e.graph->reserveWorkspaceMB(128);
  e.scorers[0]->loadParameters(e.graph);
  if(shortlist) {
    std::ifstream in(kModelDir + "/lex.bin", std::ios::binary);
    e.shortlistImage = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    e.scorers[0]->setShortlistGenerator(std::make_shared<data::BinaryShortlistGenerator>(
        e.shortlistImage->data(), e.shortlistImage->size(), e.vocab->impl(), e.vocab->impl(), 0, 1, true, true));
  }
  return e;
}

std::vector<std::vector<unsigned>> referenceSources() {
  std::vector<std::vector<unsigned>> sources;
  for(const auto& sentence : YAML::LoadFile(kModelDir + "/reference.json")["sentences"]) {
    std::vector<unsigned> ids;
    for(const auto& id : sentence["source_ids"])
      ids.push_back(id.as<unsigned>());
    sources.push_back(ids);
  }
  return sources;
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

// Batches of `size` sentences cycling through the reference sentences: 10 batches of 1, or one
// batch of 32.
std::vector<std::shared_ptr<data::CorpusBatch>> batches(int size) {
  auto sources = referenceSources();
  std::vector<std::shared_ptr<data::CorpusBatch>> out;
  if(size == 1) {
    for(const auto& s : sources)
      out.push_back(batchOf({s}));
  } else {
    std::vector<std::vector<unsigned>> chosen;
    for(int i = 0; i < size; ++i)
      chosen.push_back(sources[static_cast<std::size_t>(i) % sources.size()]);
    out.push_back(batchOf(chosen));
  }
  return out;
}

void Search(benchmark::State& state, std::string precision, int beam, int batchSize, bool shortlist) {
  Engine e = makeEngine(precision, beam, shortlist);
  auto input = batches(batchSize);
  double sentences = 0, words = 0, seconds = 0;
  for(auto _ : state) {
    double begin = threadSeconds();
    for(const auto& batch : input) {
      BeamSearch search(e.options, e.scorers, e.vocab);
      for(const auto& history : search.search(e.graph, batch)) {
        words += static_cast<double>(std::get<0>(history->top()).size());
        sentences += 1;
      }
    }
    double elapsed = threadSeconds() - begin;
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["sentences/s"] = sentences / seconds;
  state.counters["words/s"] = words / seconds;
  // Of the whole process so far: the largest of the cases run before this one included.
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak RSS MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetLabel(levelName());
}

// The transformer-base size. A model of random weights hardly ever ends a sentence, so every
// hypothesis runs to the length limit: a factor of 1.5 keeps the targets as long as a real
// translation's could be (about 1.1 times the source in these languages) with room to spare.
const float kBaseLengthFactor = 1.5f;
// Set by the parent for the child that measures one case: where to write its figures, and the
// 8-bit model to load.
const char* const kChildResult = "QUILLMERE_SEARCH_BENCH_RESULT";
const char* const kChildModel = "QUILLMERE_SEARCH_BENCH_MODEL";

std::vector<std::vector<unsigned>> randomSources(int count);

// Without `items` the parameters keep their initialisers' random values.
Engine makeBaseEngine(const std::string& precision, int beam, std::vector<io::Item> items = {}) {
  setThrowOnAbort();
  openblas_set_num_threads(1);
  YAML::Node config;
  {
    auto committed = io::loadItems(kModelDir + "/model.npz");
    io::getYamlFromModel(config, "special:model.yml", committed);
  }
  std::string vocab = kModelDir + "/vocab.spm";
  Engine e;
  e.options = std::make_shared<Options>();
  e.options->merge(config);
  e.options->set("dim-emb", 512, "transformer-heads", 8, "transformer-dim-ffn", 2048, "enc-depth", 6, "dec-depth", 6,
                 "dim-vocabs", std::vector<int>{32000, 32000}, "inference", true, "vocabs",
                 std::vector<std::string>{vocab, vocab}, "beam-size", beam, "normalize", 1.f, "word-penalty", 0.f,
                 "max-length-factor", kBaseLengthFactor, "allow-unk", false, "skip-cost", false,
                 "ignore-model-config", false, "n-best", false, "gemm-precision", precision, "dump-quantmult", false);
  e.vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
  e.vocab->load(vocab);
  bool random = items.empty();
  e.scorers = {std::make_shared<ScorerWrapper>(models::createModelFromOptions(e.options, models::usage::translation),
                                               "F0", 1.f, std::move(items))};
  e.graph = std::make_shared<ExpressionGraph>(true);
  e.graph->setDevice({0, DeviceType::cpu});
  std::static_pointer_cast<cpu::Backend>(e.graph->getBackend())->setGemmPrecision(e.options);
  e.graph->reserveWorkspaceMB(128);
  if(!random)
    e.scorers[0]->loadParameters(e.graph);
  return e;
}

// The 8-bit form of a random base model, written once per run into a temporary folder by the
// parent process, so that the children that measure it hold only what a user's engine holds.
struct TemporaryModel {
  std::string dir, file;
  ~TemporaryModel() {
    if(!file.empty())
      std::remove(file.c_str());
    if(!dir.empty())
      rmdir(dir.c_str());
  }
};

void writeEightBitBaseModel(TemporaryModel& m) {
  char dir[] = "/tmp/search_bench_model_XXXXXX";
  if(!mkdtemp(dir))
    return;
  m.dir = dir;
  Engine e = makeBaseEngine("float32", 1);
  BeamSearch(e.options, e.scorers, e.vocab).search(e.graph, batchOf(randomSources(1)));  // lays the parameters out
  std::vector<io::Item> items;
  for(auto& param : *e.graph->params()) {
    io::Item item;
    item.name = param->name();
    auto colons = item.name.rfind("::");  // the scorer's namespace, which loading adds again
    if(colons != std::string::npos)
      item.name = item.name.substr(colons + 2);
    item.shape = param->shape();
    std::vector<float> values;
    param->val()->get(values);
    item.bytes.assign(reinterpret_cast<const char*>(values.data()),
                      reinterpret_cast<const char*>(values.data() + values.size()));
    // The tied embeddings stay float for the look-up, but the output product reads them too.
    bool product = isProductWeight(item);
    if(!product && item.name != "Wemb") {
      items.push_back(std::move(item));
      continue;
    }
    std::string name = item.name;
    items.push_back(product ? quantised(item) : std::move(item));
    // Activations of a random model have no measured range: one bound for every product.
    io::Item alpha;
    alpha.name = name + "_QuantMultA";
    alpha.shape = Shape({1});
    float multiplier = 127.f / 8.f;
    alpha.bytes.resize(sizeof(float));
    std::memcpy(alpha.bytes.data(), &multiplier, sizeof(float));
    items.push_back(std::move(alpha));
  }
  m.file = m.dir + "/model.bin";
  io::saveItems(m.file, items);
}

const std::string& eightBitBaseModel() {
  static TemporaryModel model;
  static const bool written = (writeEightBitBaseModel(model), true);
  (void)written;
  return model.file;
}

// Sentences of 10 to 30 random words of the 32000 (ids 0 and 1 are the end and the unknown word).
std::vector<std::vector<unsigned>> randomSources(int count) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<unsigned> word(2, 31999);
  std::uniform_int_distribution<int> length(10, 30);
  std::vector<std::vector<unsigned>> out(static_cast<std::size_t>(count));
  for(auto& s : out) {
    s.resize(static_cast<std::size_t>(length(gen)));
    for(auto& w : s)
      w = word(gen);
    s.back() = 0;
  }
  return out;
}

long peakResidentKB() {
  std::ifstream status("/proc/self/status");
  for(std::string line; std::getline(status, line);)
    if(line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

struct BaseFigures {
  double seconds = 0, sentences = 0, words = 0, peakMB = 0, workspaceMB = 0;
};

// The case itself, in the child: 8 batches of 1, or 1 batch of 32, after one untimed warm-up
// batch that lays out the parameters.
BaseFigures runBase(const std::string& precision, int batchSize) {
  const char* model = std::getenv(kChildModel);
  Engine e = makeBaseEngine(precision, 4, model ? io::loadItems(model) : std::vector<io::Item>());
  {
    BeamSearch search(e.options, e.scorers, e.vocab);
    search.search(e.graph, batchOf(randomSources(1)));
  }
  auto sources = randomSources(batchSize == 1 ? 8 : batchSize);
  std::vector<std::shared_ptr<data::CorpusBatch>> input;
  if(batchSize == 1)
    for(const auto& s : sources)
      input.push_back(batchOf({s}));
  else
    input.push_back(batchOf(sources));
  BaseFigures f;
  double begin = threadSeconds();
  for(const auto& batch : input) {
    BeamSearch search(e.options, e.scorers, e.vocab);
    for(const auto& history : search.search(e.graph, batch)) {
      f.words += static_cast<double>(std::get<0>(history->top()).size());
      f.sentences += 1;
    }
  }
  f.seconds = threadSeconds() - begin;
  f.peakMB = static_cast<double>(peakResidentKB()) / 1024.0;
  f.workspaceMB = static_cast<double>(e.graph->allocator()->capacity()) / 1048576.0;
  return f;
}

// The parent runs this executable again with only this case selected, so that the peak resident
// memory (VmHWM, which only grows) belongs to the case and not to the cases run before it.
void BaseSearch(benchmark::State& state, std::string name, std::string precision, int batchSize) {
  if(const char* resultPath = std::getenv(kChildResult)) {
    BaseFigures f = runBase(precision, batchSize);
    std::ofstream(resultPath) << f.seconds << " " << f.sentences << " " << f.words << " " << f.peakMB << " " << f.workspaceMB << "\n";
    for(auto _ : state)
      state.SetIterationTime(f.seconds);
    return;
  }
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  char resultPath[] = "/tmp/search_bench_XXXXXX";
  int fd = mkstemp(resultPath);
  if(length <= 0 || fd < 0) {
    state.SkipWithError("cannot start the child process");
    return;
  }
  close(fd);
  self[length] = 0;
  std::string model;
  if(precision != "float32") {
    if(eightBitBaseModel().empty()) {
      state.SkipWithError("cannot write the 8-bit model");
      return;
    }
    model = std::string(kChildModel) + "='" + eightBitBaseModel() + "' ";
  }
  std::string command = model + kChildResult + "='" + resultPath + "' OPENBLAS_NUM_THREADS=1 '" + self
                        + "' --benchmark_filter='^" + name + "/' > /dev/null 2>&1";
  int status = std::system(command.c_str());
  BaseFigures f;
  std::ifstream(resultPath) >> f.seconds >> f.sentences >> f.words >> f.peakMB >> f.workspaceMB;
  std::remove(resultPath);
  if(status != 0 || f.seconds <= 0) {
    state.SkipWithError("the child process failed");
    return;
  }
  for(auto _ : state)
    state.SetIterationTime(f.seconds);
  state.counters["sentences/s"] = f.sentences / f.seconds;
  state.counters["words/s"] = f.words / f.seconds;
  state.counters["peak RSS MB"] = f.peakMB;
  state.counters["workspace MB"] = f.workspaceMB;
  state.SetLabel(std::string(levelName()) + ", own process");
}

// The twin's figures, taken once by one Python process at the first twin benchmark.
const std::map<int, std::pair<double, double>>& twinFigures() {
  static std::map<int, std::pair<double, double>> figures = [] {
    std::map<int, std::pair<double, double>> m;
    std::string command = "/usr/bin/python3 '" + kSourceDir + "/bench/search_twin_bench.py' '" + kModelDir + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if(!pipe)
      return m;
    char line[256];
    while(fgets(line, sizeof(line), pipe)) {
      std::istringstream in(line);
      std::string kind;
      int beam = 0;
      double seconds = 0, words = 0;
      in >> kind >> beam >> seconds >> words;
      if(in && kind == "search")
        m[beam] = {seconds, words};
    }
    pclose(pipe);
    return m;
  }();
  return figures;
}

void Twin(benchmark::State& state, int beam) {
  auto it = twinFigures().find(beam);
  if(it == twinFigures().end()) {
    state.SkipWithError("the PyTorch twin did not run (python3 with torch needed)");
    return;
  }
  for(auto _ : state)
    state.SetIterationTime(it->second.first);
  state.counters["sentences/s"] = 1.0 / it->second.first;
  state.counters["words/s"] = it->second.second / it->second.first;
  state.SetLabel("pytorch, 1 thread, one sentence at a time");
}

void registerAll() {
  benchmark::AddCustomContext("kwantmul level", levelName());
  for(int beam : {1, 4}) {
    for(int batch : {1, 32})
      for(std::string precision : {"float32", "int8shiftAlphaAll"})
        for(bool shortlist : {false, true})
          benchmark::RegisterBenchmark(("Search/en-de/" + precision + (shortlist ? "/shortlist" : "/full")
                                        + "/beam:" + std::to_string(beam) + "/batch:" + std::to_string(batch))
                                           .c_str(),
                                       Search, precision, beam, batch, shortlist)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Search/en-de/twin/beam:" + std::to_string(beam)).c_str(), Twin, beam)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for(int batch : {1, 32})
    for(std::string precision : {"float32", "int8shiftAlphaAll"}) {
      std::string name = "Search/base/" + precision + "/beam:4/batch:" + std::to_string(batch);
      benchmark::RegisterBenchmark(name.c_str(), BaseSearch, name, precision, batch)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
}

const bool registered = (registerAll(), true);

}  // namespace
}  // namespace valtren
