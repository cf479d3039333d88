// Translation speed of beam search on the committed en-de model, float32 and its 8-bit form
// (int8shiftAlphaAll), with and without its lexical shortlist, beam 1 and 4, batches of 1 and 32
// sentences, one thread, next to the
// PyTorch twin's search over the same reference sentences on one thread in the same run.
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
#include "translator/beam_search.h"

#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ctime>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace valtren {
namespace {

const std::string kSourceDir = QUILLMERE_SOURCE_DIR;
const std::string kModelDir = kSourceDir + "/tools/reference/models/en-de";

using bench::levelName;
using bench::threadSeconds;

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
}

const bool registered = (registerAll(), true);

}  // namespace
}  // namespace valtren
