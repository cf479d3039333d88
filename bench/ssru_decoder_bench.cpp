// Decoding speed of the SSRU-decoder student next to the self-attention model of the same size
// (en-de-ssru and en-de, small; demo/en-de-ssru and demo/en-de, the demo size, 8-bit only as
// shipped): the same source sentences (the held-out ordinary English ones), beam 4,
// a fixed number of target positions, one thread; float32, and the 8-bit model file users get
// (int8shiftAlphaAll) with and without its lexical shortlist; batches of 1, 16 and 64 sentences
// (64 is about what the program's 1000-word batches hold of such sentences from a long document).
// Words per second count decoded target positions of every sentence (not of every hypothesis).
// Run with OPENBLAS_NUM_THREADS=1 on a shared machine.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "model_bench_support.h"

#include "common/io.h"
#include "common/logging.h"
#include "data/binary_shortlist.h"
#include "data/vocab_base.h"
#include "graph/expression_graph.h"
#include "models/model_factory.h"
#include "tensors/cpu/backend.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace {

const int kTargetLength = 24;
const int kBeam = 4;
const std::string kModels = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/";

using bench::levelName;
using bench::threadSeconds;

struct Engine {
  std::shared_ptr<IEncoderDecoder> model;
  std::shared_ptr<ExpressionGraph> graph;
  std::shared_ptr<Vocab> vocab;
  std::shared_ptr<std::string> shortlistImage;  // borrowed by the generator
  int vocabSize;
};

Engine makeEngine(const std::string& name, const std::string& precision, bool shortlist) {
  setThrowOnAbort();
  openblas_set_num_threads(1);
  bool float32 = precision == "float32";
  auto items = io::loadItems(kModels + name + (float32 ? "/model.npz" : "/model.kwantmul8alpha.bin"));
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
  e.graph->setNamespace("F0");  // where the 8-bit products look for their stored multipliers
  auto backendOptions = std::make_shared<Options>();
  backendOptions->set("gemm-precision", precision, "dump-quantmult", false);
  std::static_pointer_cast<cpu::Backend>(e.graph->getBackend())->setGemmPrecision(backendOptions);
  e.graph->reserveWorkspaceMB(512);
  e.model->load(e.graph, items, true);
  e.vocabSize = options->get<std::vector<int>>("dim-vocabs")[1];
  e.vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 0);
  e.vocab->load(vocab);
  if(shortlist) {
    std::ifstream in(kModels + name + "/lex.bin", std::ios::binary);
    e.shortlistImage = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    e.model->setShortlistGenerator(std::make_shared<data::BinaryShortlistGenerator>(
        e.shortlistImage->data(), e.shortlistImage->size(), e.vocab->impl(), e.vocab->impl(), 0, 1, true, true));
  }
  return e;
}

// The first `batch` held-out ordinary sentences, padded to the longest.
std::shared_ptr<data::CorpusBatch> sourceBatch(int batch, const Vocab& vocab) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/heldout/ordinary.en");
  std::vector<Words> sentences;
  std::size_t width = 0;
  for(std::string line; static_cast<int>(sentences.size()) < batch && std::getline(in, line);) {
    sentences.push_back(vocab.impl()->encode(line, true, true));
    width = std::max(width, sentences.back().size());
  }
  ABORT_IF(static_cast<int>(sentences.size()) < batch, "Too few held-out sentences for a batch of {}", batch);
  auto sub = std::make_shared<data::SubBatch>(static_cast<std::size_t>(batch), width);
  for(std::size_t b = 0; b < sentences.size(); ++b)
    for(std::size_t t = 0; t < sentences[b].size(); ++t) {
      sub->indices()[sub->locate(b, t)] = sentences[b][t];
      sub->mask()[sub->locate(b, t)] = 1.f;
    }
  auto out = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  std::vector<std::size_t> ids(sentences.size());
  for(std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = i;
  out->setSentenceIds(ids);
  return out;
}

// Encoder, then kTargetLength steps; every hypothesis continues from a different row, so the
// layer states are reselected at every step as a beam search does.
void decode(Engine& e, const std::shared_ptr<data::CorpusBatch>& input, std::mt19937& gen) {
  int batch = static_cast<int>(input->size());
  std::vector<IndexType> sentences(static_cast<std::size_t>(batch));
  for(int i = 0; i < batch; ++i)
    sentences[static_cast<std::size_t>(i)] = static_cast<IndexType>(i);
  std::uniform_int_distribution<int> word(2, e.vocabSize - 1);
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

void Decode(benchmark::State& state, std::string name, std::string precision, bool shortlist, int batch) {
  auto e = makeEngine(name, precision, shortlist);
  auto input = sourceBatch(batch, *e.vocab);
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
  struct Form { const char* precision; bool shortlist; };
  for(Form form : {Form{"float32", false}, Form{"int8shiftAlphaAll", false}, Form{"int8shiftAlphaAll", true}})
    for(int batch : {1, 16, 64})
      for(const char* name : {"models/en-de", "models/en-de-ssru", "demo/en-de", "demo/en-de-ssru"}) {
        std::string dir = name;
        bool demo = dir.compare(0, 5, "demo/") == 0;
        if(demo && std::string(form.precision) == "float32")
          continue;  // the demo models ship their 8-bit form only
        std::string label = demo ? "demo-" + dir.substr(5) : dir.substr(7);
        benchmark::RegisterBenchmark((std::string("Decode/") + label + "/" + form.precision
                                      + (form.shortlist ? "/shortlist" : "/full") + "/batch" + std::to_string(batch))
                                         .c_str(),
                                     Decode, name, form.precision, form.shortlist, batch)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
}

const int registered = (registerAll(), 0);

}  // namespace
}  // namespace valtren
