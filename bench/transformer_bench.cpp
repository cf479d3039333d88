// Encoder time and decoder-step time by target position for the committed models' size (the
// en-de model) and a transformer-base size with random weights, float32 and int8shiftAll, one
// thread, next to the PyTorch twin computing the same steps on one thread in the same run.
//
// A step at position p attends to p earlier positions; their kept keys and values are random, so
// no earlier step runs. Beam 4; batches of 1 and 32 sentences of 20 source tokens. On a shared
// machine run it with OPENBLAS_NUM_THREADS=1, so that the library starts no waiting threads.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "model_bench_support.h"

#include "common/io.h"
#include "common/logging.h"
#include "graph/expression_graph.h"
#include "models/decoder_transformer.h"
#include "models/model_factory.h"
#include "tensors/cpu/backend.h"

#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace valtren {
namespace {

const int kSourceLength = 20;
const int kBeam = 4;
const std::string kSourceDir = QUILLMERE_SOURCE_DIR;
const std::string kCommitted = kSourceDir + "/tools/reference/models/en-de/model.npz";

// Every figure here is the CPU time of the thread (the twin: of its one-thread process).
using bench::levelName;
using bench::threadSeconds;

struct Engine {
  std::shared_ptr<Options> options;
  std::shared_ptr<IEncoderDecoder> model;
  std::shared_ptr<ExpressionGraph> graph;
  int dimEmb, depth, vocab;
};

std::shared_ptr<Options> baseOptions(const std::shared_ptr<Options>& committed) {
  auto options = std::make_shared<Options>(*committed);
  options->set("dim-emb", 512, "transformer-heads", 8, "transformer-dim-ffn", 2048, "enc-depth", 6, "dec-depth", 6,
               "dim-vocabs", std::vector<int>{32000, 32000});
  return options;
}

Engine makeEngine(const std::string& size, const std::string& precision) {
  setThrowOnAbort();
  openblas_set_num_threads(1);
  auto items = io::loadItems(kCommitted);
  YAML::Node config;
  io::getYamlFromModel(config, "special:model.yml", items);
  auto committed = std::make_shared<Options>();
  committed->merge(config);
  std::string vocab = kSourceDir + "/tools/reference/models/en-de/vocab.spm";
  committed->set("inference", true, "vocabs", std::vector<std::string>{vocab, vocab});
  Engine e;
  e.options = size == "base" ? baseOptions(committed) : committed;
  e.model = std::dynamic_pointer_cast<IEncoderDecoder>(
      models::createModelFromOptions(e.options, models::usage::translation));
  e.graph = std::make_shared<ExpressionGraph>(true);
  e.graph->setDevice({0, DeviceType::cpu});
  auto backendOptions = std::make_shared<Options>();
  backendOptions->set("gemm-precision", precision, "dump-quantmult", false);
  std::static_pointer_cast<cpu::Backend>(e.graph->getBackend())->setGemmPrecision(backendOptions);
  e.graph->reserveWorkspaceMB(2048);  // the kept keys and values of 32 x 4 rows at 128 positions need about 1 GB
  if(size != "base")
    e.model->load(e.graph, items, true);  // the base size keeps the initialisers' random weights
  e.dimEmb = e.options->get<int>("dim-emb");
  e.depth = e.options->get<int>("dec-depth");
  e.vocab = e.options->get<std::vector<int>>("dim-vocabs")[1];
  return e;
}

std::shared_ptr<data::CorpusBatch> randomBatch(int batch, int vocab) {
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> word(2, vocab - 1);
  auto sub = std::make_shared<data::SubBatch>(batch, kSourceLength);
  for(int b = 0; b < batch; ++b)
    for(int t = 0; t < kSourceLength; ++t) {
      sub->indices()[sub->locate(b, t)] = Word::fromWordIndex(t + 1 == kSourceLength ? 0 : word(gen));
      sub->mask()[sub->locate(b, t)] = 1.f;
    }
  sub->setWordCount(static_cast<std::size_t>(batch * kSourceLength));
  return std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
}

// One whole first step, so that every parameter exists (and, at the base size, has its random
// values) before anything is timed: the graph lays parameters out at its first forward pass.
void warmUp(Engine& e, const std::shared_ptr<data::CorpusBatch>& input) {
  std::vector<IndexType> sentences(input->size());
  for(std::size_t i = 0; i < sentences.size(); ++i)
    sentences[i] = static_cast<IndexType>(i);
  e.model->clear(e.graph);
  auto start = e.model->initialState(e.graph, input);
  auto next = e.model->advance(e.graph, start, {}, {}, sentences, kBeam);
  e.graph->forward();
}

void Encoder(benchmark::State& state, std::string size, std::string precision, int batch) {
  auto e = makeEngine(size, precision);
  auto input = randomBatch(batch, e.vocab);
  warmUp(e, input);
  for(auto _ : state) {
    double begin = threadSeconds();
    e.model->clear(e.graph);
    auto start = e.model->initialState(e.graph, input);
    Expr context = start->getEncoderStates()[0]->getContext();
    e.graph->forward();
    benchmark::DoNotOptimize(context->val()->data());
    state.SetIterationTime(threadSeconds() - begin);
  }
  state.SetLabel(levelName());
}

void DecoderStep(benchmark::State& state, std::string size, std::string precision, int batch, int position) {
  auto e = makeEngine(size, precision);
  auto input = randomBatch(batch, e.vocab);
  warmUp(e, input);
  e.model->clear(e.graph);
  auto start = e.model->initialState(e.graph, input);

  // The kept keys and values of `position` earlier positions, split into heads:
  // {beam, batch, heads x position, width / heads}.
  int heads = e.options->get<int>("transformer-heads");
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.f, 1.f);
  rnn::States layers;
  for(int l = 0; l < e.depth; ++l) {
    std::vector<float> k(static_cast<std::size_t>(kBeam * batch * position * e.dimEmb)), v(k.size());
    for(auto& x : k)
      x = normal(gen);
    for(auto& x : v)
      x = normal(gen);
    Shape shape({kBeam, batch, heads * position, e.dimEmb / heads});
    layers.push_back({e.graph->constant(shape, inits::fromVector(k)), e.graph->constant(shape, inits::fromVector(v))});
  }
  auto previous = std::make_shared<TransformerState>(layers, Logits(), start->getEncoderStates(), input);
  previous->setPosition(static_cast<std::size_t>(position));
  e.graph->forward();

  std::vector<IndexType> hyps(static_cast<std::size_t>(kBeam * batch)), sentences(static_cast<std::size_t>(batch));
  for(std::size_t i = 0; i < hyps.size(); ++i)
    hyps[i] = static_cast<IndexType>(i);
  for(std::size_t i = 0; i < sentences.size(); ++i)
    sentences[i] = static_cast<IndexType>(i);
  Words words(hyps.size(), Word::fromWordIndex(7));
  for(auto _ : state) {
    double begin = threadSeconds();
    auto next = e.model->advance(e.graph, previous, hyps, words, sentences, kBeam);
    Expr logProbs = next->getLogProbs().getLogits();
    e.graph->forward();
    benchmark::DoNotOptimize(logProbs->val()->data());
    state.SetIterationTime(threadSeconds() - begin);
  }
  state.SetLabel(levelName());
}

// The twin's measurements, taken once by one Python process at the first twin benchmark.
const std::map<std::string, double>& twinSeconds() {
  static std::map<std::string, double> seconds = [] {
    std::map<std::string, double> m;
    std::string command = "/usr/bin/python3 '" + kSourceDir + "/bench/transformer_twin_bench.py' '" + kCommitted + "' "
                          + std::to_string(kSourceLength);
    FILE* pipe = popen(command.c_str(), "r");
    if(!pipe)
      return m;
    char line[512];
    while(fgets(line, sizeof(line), pipe)) {
      std::istringstream in(line);
      std::string kind, size;
      int batch = 0, beam = 0, position = 0;
      double s = 0;
      in >> kind >> size >> batch;
      if(kind == "step")
        in >> beam >> position;
      in >> s;
      if(in)
        m[kind + "/" + size + "/" + std::to_string(batch) + "/" + std::to_string(position)] = s;
    }
    pclose(pipe);
    return m;
  }();
  return seconds;
}

void Twin(benchmark::State& state, std::string kind, std::string size, int batch, int position) {
  auto it = twinSeconds().find(kind + "/" + size + "/" + std::to_string(batch) + "/" + std::to_string(position));
  if(it == twinSeconds().end()) {
    state.SkipWithError("the PyTorch twin did not run (python3 with torch needed)");
    return;
  }
  for(auto _ : state)
    state.SetIterationTime(it->second);
  state.SetLabel("pytorch, 1 thread");
}

void registerAll() {
  benchmark::AddCustomContext("kwantmul level", levelName());
  for(std::string size : {"committed", "base"})
    for(int batch : {1, 32}) {
      for(std::string precision : {"float32", "int8shiftAll"})
        benchmark::RegisterBenchmark(("Encoder/" + size + "/" + precision + "/batch:" + std::to_string(batch)).c_str(),
                                     Encoder, size, precision, batch)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Encoder/" + size + "/twin/batch:" + std::to_string(batch)).c_str(), Twin,
                                   std::string("encoder"), size, batch, 0)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      for(int position : {1, 16, 64, 128}) {
        std::string suffix = "/batch:" + std::to_string(batch) + "/beam:4/position:" + std::to_string(position);
        for(std::string precision : {"float32", "int8shiftAll"})
          benchmark::RegisterBenchmark(("DecoderStep/" + size + "/" + precision + suffix).c_str(), DecoderStep, size,
                                       precision, batch, position)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecoderStep/" + size + "/twin" + suffix).c_str(), Twin, std::string("step"),
                                     size, batch, position)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
}

const bool registered = (registerAll(), true);

}  // namespace
}  // namespace valtren
