// Decoding speed of the SSRU-decoder student next to the self-attention model of the same size
// (en-de-ssru and en-de): the same source sentences, beam 4, a fixed number of target positions,
// one thread, float32 and int8shiftAll. Words per second count decoded target positions of every
// sentence (not of every hypothesis). Run with OPENBLAS_NUM_THREADS=1 on a shared machine.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "model_bench_support.h"

#include "common/io.h"
#include "common/logging.h"
#include "graph/expression_graph.h"
#include "models/model_factory.h"
#include "tensors/cpu/backend.h"

#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

const int kSourceLength = 20;
const int kTargetLength = 24;
const int kBeam = 4;
const std::string kModels = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/";

using bench::levelName;
using bench::threadSeconds;

struct Engine {
  std::shared_ptr<IEncoderDecoder> model;
  std::shared_ptr<ExpressionGraph> graph;
  int vocab;
};

Engine makeEngine(const std::string& name, const std::string& precision) {
  setThrowOnAbort();
  openblas_set_num_threads(1);
  auto items = io::loadItems(kModels + name + "/model.npz");
  YAML::Node config;
  io::getYamlFromModel(config, "special:model.yml", items);
  auto options = std::make_shared<Options>();
  options->merge(config);
  std::string vocab = kModels + name + "/vocab.spm";
  options->set("inference", true, "vocabs", std::vector<std::string>{vocab, vocab});
  Engine e;
  e.model = std::dynamic_pointer_cast<IEncoderDecoder>(models::createModelFromOptions(options, models::usage::translation));
  e.graph = std::make_shared<ExpressionGraph>(true);
  e.graph->setDevice({0, DeviceType::cpu});
  auto backendOptions = std::make_shared<Options>();
  backendOptions->set("gemm-precision", precision, "dump-quantmult", false);
  std::static_pointer_cast<cpu::Backend>(e.graph->getBackend())->setGemmPrecision(backendOptions);
  e.graph->reserveWorkspaceMB(512);
  e.model->load(e.graph, items, true);
  e.vocab = options->get<std::vector<int>>("dim-vocabs")[1];
  return e;
}

std::shared_ptr<data::CorpusBatch> sourceBatch(int batch, int vocab) {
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

// Encoder, then kTargetLength steps; every hypothesis continues from a different row, so the
// layer states are reselected at every step as a beam search does.
void decode(Engine& e, const std::shared_ptr<data::CorpusBatch>& input, std::mt19937& gen) {
  int batch = static_cast<int>(input->size());
  std::vector<IndexType> sentences(static_cast<std::size_t>(batch));
  for(int i = 0; i < batch; ++i)
    sentences[static_cast<std::size_t>(i)] = static_cast<IndexType>(i);
  std::uniform_int_distribution<int> word(2, e.vocab - 1);
  e.model->clear(e.graph);
  auto state = e.model->initialState(e.graph, input);
  state = e.model->advance(e.graph, state, {}, {}, sentences, kBeam);
  e.graph->forward();
  for(int t = 1; t < kTargetLength; ++t) {
    std::vector<IndexType> hyps;
    Words words;
    for(int h = 0; h < kBeam; ++h)
      for(int b = 0; b < batch; ++b) {
        hyps.push_back(static_cast<IndexType>((t == 1 ? 0 : (h + 1) % kBeam) * batch + b));
        words.push_back(Word::fromWordIndex(static_cast<std::size_t>(word(gen))));
      }
    state = e.model->advance(e.graph, state, hyps, words, sentences, kBeam);
    e.graph->forward();
  }
}

void Decode(benchmark::State& state, std::string name, std::string precision, int batch) {
  auto e = makeEngine(name, precision);
  auto input = sourceBatch(batch, e.vocab);
  std::mt19937 gen(5);
  decode(e, input, gen);  // parameters laid out before anything is timed
  double words = 0;
  for(auto _ : state) {
    double begin = threadSeconds();
    decode(e, input, gen);
    state.SetIterationTime(threadSeconds() - begin);
    words += batch * kTargetLength;
  }
  state.counters["words_per_second"] = benchmark::Counter(words, benchmark::Counter::kIsRate);
  state.SetLabel(levelName());
}

void registerAll() {
  for(const char* precision : {"float32", "int8shiftAll"})
    for(int batch : {1, 16})
      for(const char* name : {"en-de", "en-de-ssru"})
        benchmark::RegisterBenchmark(
            (std::string("Decode/") + name + "/" + precision + "/batch" + std::to_string(batch)).c_str(), Decode, name,
            precision, batch)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

const int registered = (registerAll(), 0);

}  // namespace
}  // namespace valtren
