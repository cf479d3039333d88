// Translation speed of beam search on the committed en-de model, float32 and its 8-bit form
// (int8shiftAlphaAll), with and without its lexical shortlist, beam 1 and 4, batches of 1 and 32
// sentences, one thread, next to the
// PyTorch twin's search over the same reference sentences on one thread in the same run.
// Then a transformer-base size model (512 wide, 8 heads, ffn 2048, 6 + 6 layers, 32000 words)
// with random weights, float32 and its 8-bit form (int8shiftAlphaAll, quantised here as the
// reference tools quantise a trained model), with and without a lexical shortlist, beam 4, batches
// of 1 and 32: its speed and the peak resident memory of a process that does nothing but that one
// case, and its speed over the twin's on the same weights and sentences (the twin: float32, full
// vocabulary, one sentence at a time). At batch 1 the ratio is over the same sentences, and the
// translations must be as long as the twin's (random weights run every sentence to the length
// limit, so a difference means the search rules differ); the float32 model without shortlist must
// choose the twin's very words. At batch 32 the ratio is of sentences per second over different
// sentences. `--benchmark_filter=-twin` leaves the twin out (it takes about 20 s at the base size).
// The base model also runs through the translation service with 1 and 4 workers (float32 from
// model.npz, 8-bit from an image in memory, as the application loads them), each worker given one
// sentence at a time by its own client thread: the peak resident memory of that process shows
// what a worker adds.
//
// Every figure is CPU time of the measuring thread (the twin: of its one-thread process), so the
// other processes of a shared machine do not count. Counters: sentences and target words per
// second; the twin translates one sentence at a time.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sentencepiece_trainer.h>

#include "base_model_support.h"
#include "model_bench_support.h"
#include "own_process.h"

#include "common/io.h"
#include "common/logging.h"
#include "data/binary_shortlist.h"
#include "graph/expression_graph.h"
#include "graph/shared_parameters.h"
#include "models/model_factory.h"
#include "product_weights.h"
#include "tensors/cpu/backend.h"
#include "translator/beam_search.h"

#include "async_service.h"
#include "memory_bundle.h"
#include "translation_model.h"

#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace valtren {
namespace {

const std::string kSourceDir = QUILLMERE_SOURCE_DIR;
const std::string kModelDir = kSourceDir + "/tools/reference/models/en-de";

using bench::baseModelConfig;
using bench::CountVocab;
using bench::kBaseWords;
using bench::levelName;
using bench::stripScorer;
using bench::threadSeconds;
using bench::writeEightBitModel;
using bench::writeShortlist;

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
                 rules["normalize"].as<float>(), "word-penalty", rules["word-penalty"].as<float>(), "max-length-factor",
                 rules["max-length-factor"].as<float>(), "allow-unk", rules["allow-unk"].as<bool>(), "skip-cost", false,
                 "ignore-model-config", false, "n-best", false, "gemm-precision", precision, "dump-quantmult", false);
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
    e.shortlistImage =
        std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
// The twin takes about two seconds a sentence at this size: it translates the first this many of
// the batch-1 cases' 8 sentences, and the ratios to it compare both sides over just those.
const int kTwinSentences = 8;
// Set by the parent for the child that measures one case: where to write its figures, and the
// folder of the base model's files.
const char* const kChildResult = "QUILLMERE_SEARCH_BENCH_RESULT";
const char* const kChildFolder = "QUILLMERE_SEARCH_BENCH_MODEL";

std::vector<std::vector<unsigned>> randomSources(int count);

// Without `items` the parameters keep their initialisers' random values.
Engine makeBaseEngine(const std::string& precision, int beam, std::vector<io::Item> items = {}) {
  setThrowOnAbort();
  openblas_set_num_threads(1);
  std::string vocab = kModelDir + "/vocab.spm";
  Engine e;
  e.options = std::make_shared<Options>();
  e.options->merge(baseModelConfig(kModelDir + "/model.npz"));
  e.options->set("inference", true, "vocabs", std::vector<std::string>{vocab, vocab}, "beam-size", beam, "normalize",
                 1.f, "word-penalty", 0.f, "max-length-factor", kBaseLengthFactor, "allow-unk", false, "skip-cost",
                 false, "ignore-model-config", false, "n-best", false, "gemm-precision", precision, "dump-quantmult",
                 false);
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

// The base model's files, written once per run by the parent into a temporary folder, so that the
// children hold only what a user's engine holds and the twin reads the very same weights:
//   model.npz     the float32 weights with their configuration (for the twin);
//   weights.f32   the same values in the graph's parameter order, with weights.txt naming them,
//                 which a float32 child copies over its initial values a slice at a time (loading
//                 model.npz would hold the weights twice while the graph takes them);
//   model.bin     the 8-bit form, quantised as the reference tools quantise a trained model;
//   lex.bin       the lexical shortlist;
//   vocab.spm     a SentencePiece word model of the words "w2" .. "w31999" with the end and the
//                 unknown word as ids 0 and 1, for the service (which needs byte ranges);
//   sources.json  the twin's sentences and search rules.
struct BaseFolder {
  std::string dir;
  std::vector<std::string> files;
  bool complete = false;
  std::string add(const std::string& name) {
    files.push_back(dir + "/" + name);
    return files.back();
  }
  ~BaseFolder() {
    for(const auto& f : files)
      std::remove(f.c_str());
    if(!dir.empty())
      rmdir(dir.c_str());
  }
};

void writeSources(const std::string& file) {
  std::ofstream out(file);
  out << "{\"beam\": 4, \"normalize\": 1, \"word-penalty\": 0, \"max-length-factor\": " << kBaseLengthFactor
      << ", \"allow-unk\": false, \"sources\": [";
  auto sources = randomSources(kTwinSentences);
  for(std::size_t s = 0; s < sources.size(); ++s) {
    out << (s ? ", [" : "[");
    for(std::size_t i = 0; i < sources[s].size(); ++i)
      out << (i ? ", " : "") << sources[s][i];
    out << "]";
  }
  out << "]}\n";
}

// The trainer reads a corpus of every word once and writes <dir>/vocab.spm.
bool writeWordVocabulary(const std::string& dir) {
  std::string corpus = dir + "/words.txt";
  {
    std::ofstream out(corpus);
    for(int w = 2; w < kBaseWords; ++w)
      out << 'w' << w << (w % 100 == 99 ? '\n' : ' ');
    out << '\n';
    if(!out)
      return false;
  }
  auto status = sentencepiece::SentencePieceTrainer::Train(
      "--input=" + corpus + " --model_prefix=" + dir
      + "/vocab --model_type=word --vocab_size=" + std::to_string(kBaseWords)
      + " --eos_id=0 --unk_id=1 --bos_id=-1 --pad_id=-1 --hard_vocab_limit=false --minloglevel=2");
  std::remove(corpus.c_str());
  std::remove((dir + "/vocab.vocab").c_str());
  if(!status.ok() || std::rename((dir + "/vocab.model").c_str(), (dir + "/vocab.spm").c_str()) != 0) {
    std::remove((dir + "/vocab.model").c_str());
    return false;
  }
  return true;
}

void writeBaseFolder(BaseFolder& f) {
  char dir[] = "/tmp/search_bench_model_XXXXXX";
  if(!mkdtemp(dir))
    return;
  f.dir = dir;
  std::vector<io::Item> items;
  {
    Engine e = makeBaseEngine("float32", 1);
    BeamSearch(e.options, e.scorers, e.vocab).search(e.graph, batchOf(randomSources(1)));  // lays the parameters out
    std::ofstream raw(f.add("weights.f32"), std::ios::binary);
    std::ofstream index(f.add("weights.txt"));
    for(auto& param : *e.graph->params()) {
      io::Item item;
      item.name = stripScorer(param->name());
      item.shape = param->shape();
      std::vector<float> values;
      param->val()->get(values);
      raw.write(reinterpret_cast<const char*>(values.data()),
                static_cast<std::streamsize>(values.size() * sizeof(float)));
      index << item.name << ' ' << values.size() << '\n';
      item.bytes.assign(reinterpret_cast<const char*>(values.data()),
                        reinterpret_cast<const char*>(values.data() + values.size()));
      items.push_back(std::move(item));
    }
    if(!raw || !index)
      return;
  }
  writeEightBitModel(items, f.add("model.bin"));
  YAML::Emitter config;
  config << baseModelConfig(kModelDir + "/model.npz");
  io::appendTextItem(config.c_str(), "special:model.yml", items);
  io::saveItems(f.add("model.npz"), items);
  items.clear();
  std::string table = f.add("lex.txt");
  writeShortlist(table, f.add("lex.bin"));
  std::remove(table.c_str());
  writeSources(f.add("sources.json"));
  if(!writeWordVocabulary(f.dir))
    return;
  f.files.push_back(f.dir + "/vocab.spm");
  f.complete = true;
}

const BaseFolder& baseFolder() {
  static BaseFolder folder;
  static const bool written = (writeBaseFolder(folder), true);
  (void)written;
  return folder;
}

bool baseFolderReady() { return baseFolder().complete; }

// Copies weights.f32 over the graph's parameters through a small buffer, so that the process
// never holds a second copy of the weights.
void readWeights(ExpressionGraph& graph, const std::string& dir) {
  std::ifstream index(dir + "/weights.txt");
  std::ifstream raw(dir + "/weights.f32", std::ios::binary);
  ABORT_IF(!index || !raw, "Cannot read the weights in {}", dir);
  std::vector<char> buffer(1 << 20);
  for(auto& param : *graph.params()) {
    std::string name;
    std::size_t count = 0;
    index >> name >> count;
    ABORT_IF(name != stripScorer(param->name()) || count != static_cast<std::size_t>(param->shape().elements())
                 || param->val()->type() != Type::float32,
             "The weights file does not match the parameter {}", param->name());
    char* to = static_cast<char*>(param->val()->data());
    for(std::size_t left = count * sizeof(float); left > 0;) {
      std::size_t n = std::min(left, buffer.size());
      raw.read(buffer.data(), static_cast<std::streamsize>(n));
      ABORT_IF(!raw, "The weights file {}/weights.f32 is short", dir);
      std::memcpy(to, buffer.data(), n);
      to += n;
      left -= n;
    }
  }
}

// Sentences of 10 to 30 random words of the 32000 (ids 0 and 1 are the end and the unknown word).
// The first sentences of a longer list are those of a shorter one.
std::vector<std::vector<unsigned>> randomSources(int count) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<unsigned> word(2, kBaseWords - 1);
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

// "VmHWM:" for the peak, "VmRSS:" for now.
long residentKB(const std::string& field = "VmHWM:") {
  std::ifstream status("/proc/self/status");
  for(std::string line; std::getline(status, line);)
    if(line.rfind(field, 0) == 0)
      return std::stol(line.substr(field.size()));
  return -1;
}

long peakResidentKB() { return residentKB(); }

struct BaseFigures {
  double seconds = 0, sentences = 0, words = 0, peakMB = 0, workspaceMB = 0, shortlistWords = 0;
  // Service cases only: the bytes of the weights all workers use, and the resident memory at the end.
  double weightsMB = 0, endMB = 0;
  // Per sentence at batch 1 (the seconds) and at every batch size (the words of the best translation).
  std::vector<double> sentenceSeconds;
  std::vector<std::vector<unsigned>> outputs;
};

// The case itself, in the child: 8 batches of 1, or 1 batch of 32, after one untimed warm-up
// batch that lays out the parameters (and, for float32, another after the weights are read).
BaseFigures runBase(const std::string& precision, int batchSize, bool shortlist) {
  const char* dirEnv = std::getenv(kChildFolder);
  ABORT_IF(!dirEnv, "No model folder given");
  std::string dir = dirEnv;
  bool eightBit = precision != "float32";
  Engine e = makeBaseEngine(precision, 4, eightBit ? io::loadItems(dir + "/model.bin") : std::vector<io::Item>());
  std::shared_ptr<data::BinaryShortlistGenerator> generator;
  if(shortlist) {
    auto vocab = std::make_shared<CountVocab>();
    auto options = std::make_shared<Options>();
    options->set("shortlist", std::vector<std::string>{dir + "/lex.bin", "1"});
    generator = std::make_shared<data::BinaryShortlistGenerator>(options, vocab, vocab, 0, 1, true);
    e.scorers[0]->setShortlistGenerator(generator);
  }
  {
    BeamSearch search(e.options, e.scorers, e.vocab);
    search.search(e.graph, batchOf(randomSources(1)));
  }
  if(!eightBit) {
    readWeights(*e.graph, dir);
    // The first product by each weight lays it out for few-row products again, as the values
    // are new: a user's engine does that in its first sentence, before any of these.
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
  for(const auto& batch : input) {
    double begin = threadSeconds();
    BeamSearch search(e.options, e.scorers, e.vocab);
    auto histories = search.search(e.graph, batch);
    double elapsed = threadSeconds() - begin;
    f.seconds += elapsed;
    if(batchSize == 1)
      f.sentenceSeconds.push_back(elapsed);
    for(const auto& history : histories) {
      std::vector<unsigned> ids;
      auto top = history->top();
      for(Word w : std::get<0>(top))
        ids.push_back(static_cast<unsigned>(w.toWordIndex()));
      f.words += static_cast<double>(ids.size());
      f.sentences += 1;
      f.outputs.push_back(std::move(ids));
    }
    if(generator)
      f.shortlistWords += static_cast<double>(generator->makeShortlist(batch)->wordIds().size());
  }
  f.shortlistWords /= static_cast<double>(input.size());
  f.peakMB = static_cast<double>(peakResidentKB()) / 1024.0;
  f.workspaceMB = static_cast<double>(e.graph->allocator()->capacity()) / 1048576.0;
  return f;
}

// The service with `workers` workers over the base model: 4 sentences per worker, each client
// thread sending its next sentence once the previous one is answered, after one untimed sentence
// per worker that builds the replicas. The seconds are wall-clock time here.
BaseFigures runService(const std::string& precision, std::size_t workers) {
  const char* dirEnv = std::getenv(kChildFolder);
  ABORT_IF(!dirEnv, "No model folder given");
  std::string dir = dirEnv;
  bool eightBit = precision != "float32";
  setThrowOnAbort();
  openblas_set_num_threads(1);
  auto options = std::make_shared<Options>();
  options->merge(baseModelConfig(kModelDir + "/model.npz"));
  options->set("models", std::vector<std::string>{dir + (eightBit ? "/model.bin" : "/model.npz")}, "vocabs",
               std::vector<std::string>{dir + "/vocab.spm", dir + "/vocab.spm"});
  options->set("beam-size", 4, "normalize", 1.f, "word-penalty", 0.f, "max-length-factor", kBaseLengthFactor,
               "allow-unk", false, "skip-cost", false, "ignore-model-config", false, "gemm-precision", precision);
  // Room for one sentence of up to 32 words (a second only when both are short).
  options->set("mini-batch-words", 48, "max-length-break", 32, "workspace", 128, "skerrow-mode",
               std::string("paragraph"));
  kestrune::ModelMemoryBundle bundle;
  if(eightBit)
    bundle.model = kestrune::loadFileToMemory(dir + "/model.bin", 256);
  auto model = std::make_shared<kestrune::TranslationModel>(options, std::move(bundle), workers);
  kestrune::AsyncService service({workers, 0, "off"});

  auto sources = randomSources(static_cast<int>(5 * workers));
  auto text = [&](std::size_t s) {
    std::string t;
    for(std::size_t i = 0; i + 1 < sources[s].size(); ++i)  // the last id is the end of the sentence
      t += (i ? " w" : "w") + std::to_string(sources[s][i]);
    return t;
  };
  BaseFigures f;
  std::vector<std::size_t> words(workers, 0);
  auto client = [&](std::size_t c, std::size_t from, std::size_t to) {
    for(std::size_t s = from; s < to; ++s) {
      std::promise<std::string> answer;
      service.translate(
          model, text(s), [&](kestrune::Response&& r) { answer.set_value(r.target.text() + r.error); },
          kestrune::ResponseOptions());
      std::string target = answer.get_future().get();
      words[c] += static_cast<std::size_t>(std::count(target.begin(), target.end(), ' ') + 1);
    }
  };
  auto run = [&](std::size_t perClient, std::size_t offset) {
    std::vector<std::thread> clients;
    for(std::size_t c = 0; c < workers; ++c)
      clients.emplace_back(client, c, offset + c * perClient, offset + (c + 1) * perClient);
    for(auto& t : clients)
      t.join();
  };
  run(1, 0);
  std::fill(words.begin(), words.end(), 0);
  auto begin = std::chrono::steady_clock::now();
  run(4, workers);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  f.sentences = static_cast<double>(4 * workers);
  f.words = static_cast<double>(std::accumulate(words.begin(), words.end(), std::size_t(0)));
  f.peakMB = static_cast<double>(peakResidentKB()) / 1024.0;
  f.endMB = static_cast<double>(residentKB("VmRSS:")) / 1024.0;
  if(auto weights = model->weights())
    f.weightsMB = static_cast<double>(weights->bytes()) / 1048576.0;
  for(std::size_t w = 0; w < workers; ++w)
    f.workspaceMB += static_cast<double>(model->replicaGraph(w)->allocator()->capacity()) / 1048576.0;
  return f;
}

void writeFigures(const std::string& path, const BaseFigures& f) {
  std::ofstream out(path);
  out << f.seconds << " " << f.sentences << " " << f.words << " " << f.peakMB << " " << f.workspaceMB << " "
      << f.shortlistWords << " " << f.weightsMB << " " << f.endMB << "\n";
  for(std::size_t s = 0; s < f.outputs.size(); ++s) {
    out << (s < f.sentenceSeconds.size() ? f.sentenceSeconds[s] : 0.0) << " " << f.outputs[s].size();
    for(unsigned id : f.outputs[s])
      out << " " << id;
    out << "\n";
  }
}

bool readFigures(std::istream& in, BaseFigures& f) {
  if(!(in >> f.seconds >> f.sentences >> f.words >> f.peakMB >> f.workspaceMB >> f.shortlistWords >> f.weightsMB
       >> f.endMB))
    return false;
  double seconds = 0;
  std::size_t count = 0;
  while(in >> seconds >> count) {
    std::vector<unsigned> ids(count);
    for(auto& id : ids)
      in >> id;
    f.sentenceSeconds.push_back(seconds);
    f.outputs.push_back(std::move(ids));
  }
  return static_cast<bool>(in.eof());
}

// The twin's translations of the first kTwinSentences sentences at beam 4: CPU seconds and words
// of each, taken by the base twin benchmark (empty when it did not run).
struct TwinSentence {
  double seconds = 0;
  std::vector<unsigned> words;
};
std::vector<TwinSentence> baseTwin;

// The parent runs this executable again with only this case selected, so that the peak resident
// memory (VmHWM, which only grows) belongs to the case and not to the cases run before it.
// With `workers` above 0 the case runs through the service with that many workers.
void BaseSearch(benchmark::State& state,
                std::string name,
                std::string precision,
                int batchSize,
                bool shortlist,
                std::size_t workers) {
  if(const char* resultPath = std::getenv(kChildResult)) {
    BaseFigures f = workers > 0 ? runService(precision, workers) : runBase(precision, batchSize, shortlist);
    writeFigures(resultPath, f);
    for(auto _ : state)
      state.SetIterationTime(f.seconds);
    return;
  }
  if(!baseFolderReady()) {
    state.SkipWithError("cannot write the base model's files");
    return;
  }
  const bench::OwnProcessRun run = bench::runInOwnProcess(
      kChildResult, "^" + name + "/", std::string(kChildFolder) + "='" + baseFolder().dir + "' OPENBLAS_NUM_THREADS=1");
  BaseFigures f;
  std::istringstream figures(run.figures);
  if(!run.ok || !readFigures(figures, f) || f.seconds <= 0) {
    state.SkipWithError(run.ok ? "the child process wrote no figures" : run.error.c_str());
    return;
  }
  for(auto _ : state)
    state.SetIterationTime(f.seconds);
  state.counters["sentences/s"] = f.sentences / f.seconds;
  state.counters["words/s"] = f.words / f.seconds;
  state.counters["peak RSS MB"] = f.peakMB;
  state.counters["workspace MB"] = f.workspaceMB;
  if(shortlist)
    state.counters["shortlist words"] = f.shortlistWords;
  if(workers > 0) {
    state.counters["RSS at end MB"] = f.endMB;
    state.counters["weights MB"] = f.weightsMB;
    state.SetLabel(std::string(levelName()) + ", own process, wall-clock time");
    return;
  }
  bool eightBit = precision != "float32";
  if(!baseTwin.empty()) {
    double twinSeconds = 0;
    for(const auto& t : baseTwin)
      twinSeconds += t.seconds;
    if(batchSize == 1 && f.sentenceSeconds.size() >= baseTwin.size()) {
      // Over the same sentences; lengths must agree when both follow the same rules.
      double ours = 0;
      int unlike = 0, same = 0;
      for(std::size_t s = 0; s < baseTwin.size(); ++s) {
        ours += f.sentenceSeconds[s];
        unlike += f.outputs[s].size() != baseTwin[s].words.size();
        same += f.outputs[s] == baseTwin[s].words;
        if(f.outputs[s].size() != baseTwin[s].words.size())
          std::fprintf(stderr, "%s: sentence %zu has %zu words, the twin's %zu\n", name.c_str(), s, f.outputs[s].size(),
                       baseTwin[s].words.size());
      }
      state.counters["x twin"] = twinSeconds / ours;
      state.counters["lengths unlike twin"] = unlike;
      if(!shortlist && !eightBit)  // the only case that must also choose the twin's words
        state.counters["same words as twin"] = same;
    } else {
      state.counters["x twin"] = (f.sentences / f.seconds) / (static_cast<double>(baseTwin.size()) / twinSeconds);
    }
  }
  state.SetLabel(std::string(levelName()) + ", own process");
}

// The twin over the base model's files: float32, full vocabulary, one thread, one sentence at a time.
void BaseTwin(benchmark::State& state) {
  if(!baseFolderReady()) {
    state.SkipWithError("cannot write the base model's files");
    return;
  }
  std::string command =
      "/usr/bin/python3 '" + kSourceDir + "/bench/search_twin_bench.py' --base '" + baseFolder().dir + "'";
  std::vector<TwinSentence> sentences;
  if(FILE* pipe = popen(command.c_str(), "r")) {
    std::string line;
    for(int c; (c = std::fgetc(pipe)) != EOF;) {
      if(c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      std::istringstream in(line);
      std::string kind;
      TwinSentence t;
      if(in >> kind >> t.seconds && kind == "sentence") {
        for(unsigned id; in >> id;)
          t.words.push_back(id);
        sentences.push_back(std::move(t));
      }
      line.clear();
    }
    pclose(pipe);
  }
  if(static_cast<int>(sentences.size()) != kTwinSentences) {
    state.SkipWithError("the PyTorch twin did not run (python3 with torch needed)");
    return;
  }
  baseTwin = sentences;
  double seconds = 0, words = 0;
  for(const auto& t : sentences) {
    seconds += t.seconds;
    words += static_cast<double>(t.words.size());
  }
  for(auto _ : state)
    state.SetIterationTime(seconds);
  state.counters["sentences/s"] = static_cast<double>(sentences.size()) / seconds;
  state.counters["words/s"] = words / seconds;
  state.SetLabel("pytorch, 1 thread, one sentence at a time, the first " + std::to_string(kTwinSentences)
                 + " sentences");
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
  // First, so that the base rows can give their ratios to it.
  benchmark::RegisterBenchmark("Search/base/twin/beam:4/batch:1", BaseTwin)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for(bool shortlist : {false, true})
    for(int batch : {1, 32})
      for(std::string precision : {"float32", "int8shiftAlphaAll"}) {
        std::string name =
            "Search/base/" + precision + (shortlist ? "/shortlist" : "") + "/beam:4/batch:" + std::to_string(batch);
        benchmark::RegisterBenchmark(name.c_str(), BaseSearch, name, precision, batch, shortlist, std::size_t(0))
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
  for(std::size_t workers : {1, 4})
    for(std::string precision : {"float32", "int8shiftAlphaAll"}) {
      std::string name = "Search/base/" + precision + "/service/workers:" + std::to_string(workers) + "/beam:4/batch:1";
      benchmark::RegisterBenchmark(name.c_str(), BaseSearch, name, precision, 1, false, workers)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
}

const bool registered = (registerAll(), true);

}  // namespace
}  // namespace valtren
