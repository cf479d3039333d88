// Translation speed beside the peer engine, side by side in one run: the committed en-de model,
// the demo en-de model and a transformer-base size model of random weights, float32 and their
// 8-bit form (int8shiftAlphaAll) with and without the lexical shortlist, at the beam sizes,
// batch sizes and thread counts of the cases registered below. Both engines get the same weights
// (the peer's folder converts ours: the 8-bit file back to float values for the demo model, which
// ships only that), the same source word ids, beam, batch and threads; the peer runs in a process
// of its own (bench/search_peer_bench.py) with its 8-bit products for our 8-bit cases and a
// vocabulary map of the shortlist's candidates, in the model folder it loads, for the shortlist
// cases. Each case alternates one pass of ours over its sentences with one pass of the peer's, for
// a number of repetitions (QUILLMERE_PEER_REPS, 5 by default), and reports both medians and
// "x peer", their ratio of sentences per second, "x peer paired", the median of the ratios within
// each repetition, and "x peer words/s", the ratio of output words per second: where one side
// stops its sentences sooner, sentences per second alone credit it with the words it left out
// ("words/peer", ours over the peer's). When the run ends it prints the cases with the peer as a
// table for bench/README.md, with the date, the instruction level and the cores it ran on, and the
// range of the paired ratios, whose width shows how much the machine's load moved them.
// With more than one thread the peer is timed both ways it can use them (threads inside one
// translator, or one translator a thread, as our workers are) and the faster counts. So too with
// its instruction levels: under KWANTMUL_CPUID it is held to ours; otherwise it is timed at its own
// choice and, where the processor has AVX-512, forced to that as well, and the table names the
// level of the faster. Our workers share one copy of the weights and live through a case, as the
// service's do.
//
// The peer engine's folder comes from QUILLMERE_PEER; without it every case times our side only
// and says the peer is left out. Times are wall seconds, so pin the run to a few idle cores on a
// shared machine (taskset -c 2,3 for one thread). Sentences: the held-out ordinary English ones
// for the real models, random ones of 20 words for the base model (which runs every sentence to
// its length limit, so that "words/peer" near 1 shows both stop at the same length).

#include <benchmark/benchmark.h>
#include <cblas.h>

#include "base_model_support.h"
#include "model_bench_support.h"
#include "worker_pool.h"

#include "common/io.h"
#include "common/logging.h"
#include "data/binary_shortlist.h"
#include "graph/expression_graph.h"
#include "graph/shared_parameters.h"
#include "models/model_factory.h"
#include "tensors/cpu/backend.h"
#include "tensors/cpu/spare_threads.h"
#include "translator/beam_search.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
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
const std::string kReference = kSourceDir + "/tools/reference";
const char* const kPeerVariable = "QUILLMERE_PEER";
const float kBaseLengthFactor = 1.5f;  // as the search benchmark: random weights hardly ever end a sentence
const float kLengthFactor = 3.f;        // the shipped configurations'
const int kBaseSentenceWords = 20;

using bench::levelName;

std::string peerDir() {
  const char* dir = std::getenv(kPeerVariable);
  return dir && *dir ? dir : "";
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]));
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

int peerRepetitions() {
  const char* reps = std::getenv("QUILLMERE_PEER_REPS");
  return reps ? std::atoi(reps) : 5;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A level the peer runs at: the variables that set it, and the level they force its own kernels
// to, as the peer names it ("" for both: its own choice).
struct PeerLevel {
  std::string variables, forced;
};

// Under KWANTMUL_CPUID the peer is held to the same instruction level, through its own variable and
// its product library's, so that the two are compared at one level on a machine that has more.
PeerLevel peerLevelCap() {
  const char* cap = std::getenv("KWANTMUL_CPUID");
  if(!cap)
    return {};
  static const struct {
    const char *ours, *peer, *library;
  } kLevels[] = {{"AVX512BW", "AVX512", "AVX512_CORE"},
                 {"AVX2", "AVX2", "AVX2"},
                 {"SSSE3", "GENERIC", "SSE41"},
                 {"SSE2", "GENERIC", "SSE41"}};
  for(const auto& level : kLevels)
    if(std::string(cap) == level.ours)
      return {std::string(" CT2_FORCE_CPU_ISA=") + level.peer + " ONEDNN_MAX_CPU_ISA=" + level.library, level.peer};
  return {};
}

const char* const kPeerWide = "AVX512";

// The levels the peer is timed at, the faster counting: the one it is held to, or else its own
// choice and, where the processor has AVX-512, that as well: on some such processors (AMD's) the
// peer's own kernels choose AVX2. Its product library takes the widest level by itself, and
// holding that to AVX512_CORE too would keep its 8-bit products from VNNI.
std::vector<PeerLevel> peerLevels() {
  const PeerLevel cap = peerLevelCap();
  if(!cap.variables.empty())
    return {cap};
  std::vector<PeerLevel> levels{PeerLevel{}};
  if(kwantmul::HardwareCPUType() >= kwantmul::CPUType::AVX512BW)
    levels.push_back({std::string(" CT2_FORCE_CPU_ISA=") + kPeerWide, kPeerWide});
  return levels;
}

std::string peerScript(const std::string& args, int threads = 1, const std::string& levelVariables = "") {
  return std::string(kPeerVariable) + "=" + quote(peerDir()) + " OMP_NUM_THREADS=" + std::to_string(threads)
         + levelVariables + " /usr/bin/python3 " + quote(kSourceDir + "/bench/search_peer_bench.py") + " " + args;
}

// The models of the cases. For each: where our weights come from and what the peer reads.
struct ModelFiles {
  std::string vocab;      // our vocabulary (vocab.spm)
  std::string peerVocab;  // the peer side's: vocab.spm, or the word count of the base model
  std::string floatModel, eightBitModel, lex;
  std::string peerModel;  // in the work folder, with the shortlist's map in it, when the peer is given
  float lengthFactor = kLengthFactor;
  bool base = false;
  bool ready = false;
  std::string error;
};

// The work folder of one run: the base model's files and the peer's conversions.
struct WorkFolder {
  std::string dir;
  WorkFolder() {
    char name[] = "/tmp/search_peer_bench_XXXXXX";
    if(mkdtemp(name))
      dir = name;
  }
  ~WorkFolder() {
    if(!dir.empty())
      run("rm -rf " + quote(dir));
  }
};

WorkFolder& work() {
  static WorkFolder folder;
  return folder;
}

// Random weights at the base size from the model's own initialisers, with the configuration.
std::vector<io::Item> randomBaseItems() {
  std::string committed = kReference + "/models/en-de/model.npz";
  std::string vocab = kReference + "/models/en-de/vocab.spm";
  auto options = std::make_shared<Options>();
  options->merge(bench::baseModelConfig(committed));
  options->set("inference", true, "vocabs", std::vector<std::string>{vocab, vocab});
  auto model = models::createModelFromOptions(options, models::usage::translation);
  auto graph = std::make_shared<ExpressionGraph>(true);
  graph->setDevice({0, DeviceType::cpu});
  graph->reserveWorkspaceMB(128);
  auto scorer = std::make_shared<ScorerWrapper>(model, "F0", 1.f, std::vector<io::Item>{});
  auto searchOptions = std::make_shared<Options>();
  searchOptions->merge(bench::baseModelConfig(committed));
  searchOptions->set("inference", true, "vocabs", std::vector<std::string>{vocab, vocab}, "beam-size", 1, "normalize", 1.f, "word-penalty", 0.f, "max-length-factor",
                     0.5f, "allow-unk", false, "n-best", false);
  auto targetVocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
  targetVocab->load(vocab);
  auto sub = std::make_shared<data::SubBatch>(1, 2);
  sub->indices()[0] = Word::fromWordIndex(5);
  sub->mask()[0] = sub->mask()[1] = 1.f;
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  batch->setSentenceIds({0});
  BeamSearch(searchOptions, {scorer}, targetVocab).search(graph, batch);  // lays the parameters out
  std::vector<io::Item> items;
  for(auto& param : *graph->params()) {
    io::Item item;
    item.name = bench::stripScorer(param->name());
    item.shape = param->shape();
    std::vector<float> values;
    param->val()->get(values);
    item.bytes.assign(reinterpret_cast<const char*>(values.data()),
                      reinterpret_cast<const char*>(values.data() + values.size()));
    items.push_back(std::move(item));
  }
  YAML::Emitter config;
  config << bench::baseModelConfig(committed);
  io::appendTextItem(config.c_str(), "special:model.yml", items);
  return items;
}

ModelFiles prepare(const std::string& name) {
  ModelFiles m;
  std::string peer = peerDir();
  if(work().dir.empty()) {
    m.error = "cannot make a work folder";
    return m;
  }
  std::string dir = work().dir + "/" + name;
  run("mkdir -p " + quote(dir));
  if(name == "en-de") {
    std::string d = kReference + "/models/en-de";
    m.vocab = m.peerVocab = d + "/vocab.spm";
    m.floatModel = d + "/model.npz";
    m.eightBitModel = d + "/model.kwantmul8alpha.bin";
    m.lex = d + "/lex.bin";
  } else if(name == "demo-en-de") {
    std::string d = kReference + "/demo/en-de";
    m.vocab = m.peerVocab = d + "/vocab.spm";
    m.eightBitModel = d + "/model.kwantmul8alpha.bin";
    m.lex = d + "/lex.bin";
    // Shipped in 8-bit form only: the float cases run on its values as floats, on both sides.
    if(!peer.empty() && run(peerScript("npz " + quote(m.eightBitModel) + " " + quote(dir + "/model.npz"))))
      m.floatModel = dir + "/model.npz";
  } else {
    m.base = true;
    m.lengthFactor = kBaseLengthFactor;
    m.vocab = kReference + "/models/en-de/vocab.spm";  // for its end and unknown word ids only
    m.peerVocab = std::to_string(bench::kBaseWords);
    auto items = randomBaseItems();
    m.floatModel = dir + "/model.npz";
    io::saveItems(m.floatModel, items);
    m.eightBitModel = dir + "/model.bin";
    bench::writeEightBitModel(items, m.eightBitModel);
    m.lex = dir + "/lex.bin";
    bench::writeShortlist(dir + "/lex.txt", m.lex);
    std::remove((dir + "/lex.txt").c_str());
  }
  if(!peer.empty()) {
    if(m.floatModel.empty()
       || !run(peerScript("model " + quote(m.floatModel) + " " + quote(m.peerVocab) + " " + quote(m.lex) + " "
                          + quote(dir + "/peer"))
               + " > /dev/null 2>&1")) {
      m.error = "the peer engine could not convert " + name;
      return m;
    }
    m.peerModel = dir + "/peer";
  }
  m.ready = true;
  return m;
}

const ModelFiles& model(const std::string& name) {
  static std::map<std::string, ModelFiles> models;
  auto it = models.find(name);
  if(it == models.end()) {
    ModelFiles m;
    try {
      m = prepare(name);
    } catch(const std::exception& e) {
      m.ready = false;
      m.error = std::string("cannot prepare ") + name + ": " + e.what();
    }
    it = models.emplace(name, std::move(m)).first;
  }
  return it->second;
}

struct Engine {
  std::shared_ptr<Options> options;
  std::vector<std::shared_ptr<Scorer>> scorers;
  std::shared_ptr<ExpressionGraph> graph;
  std::shared_ptr<Vocab> vocab;
};

std::shared_ptr<Options> engineOptions(const ModelFiles& m, const std::string& precision, int beam) {
  auto options = std::make_shared<Options>();
  options->set("vocabs", std::vector<std::string>{m.vocab, m.vocab}, "beam-size", beam, "normalize", 1.f,
               "word-penalty", 0.f, "max-length-factor", m.lengthFactor, "allow-unk", false, "skip-cost", false,
               "ignore-model-config", false, "n-best", false, "gemm-precision", precision, "dump-quantmult", false);
  return options;
}

std::shared_ptr<ExpressionGraph> engineGraph(const std::shared_ptr<Options>& options) {
  auto graph = std::make_shared<ExpressionGraph>(true);
  graph->setDevice({0, DeviceType::cpu});
  std::static_pointer_cast<cpu::Backend>(graph->getBackend())->setGemmPrecision(options);
  graph->reserveWorkspaceMB(128);
  return graph;
}

// The weights laid out once, in a graph of their own, and shared by every worker's graph, as the
// service's workers share them (and the peer's translators share its model).
std::shared_ptr<const SharedParameters> sharedWeights(const ModelFiles& m,
                                                      const std::vector<io::Item>& items,
                                                      const std::string& precision,
                                                      int beam) {
  auto options = engineOptions(m, precision, beam);
  auto graph = engineGraph(options);
  for(auto& scorer : createScorers(options, {items}))
    scorer->loadParameters(graph);
  graph->forward();
  return graph->shareParameters();
}

Engine makeEngine(const ModelFiles& m,
                  const std::vector<io::Item>& configuration,
                  const std::shared_ptr<const SharedParameters>& weights,
                  const std::string& precision,
                  int beam,
                  const std::shared_ptr<data::ShortlistGenerator>& shortlist) {
  Engine e;
  e.options = engineOptions(m, precision, beam);
  e.vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 1);
  e.vocab->load(m.vocab);
  e.scorers = createScorers(e.options, {configuration});
  e.graph = engineGraph(e.options);
  e.graph->useParameters(weights);
  if(shortlist)
    e.scorers[0]->setShortlistGenerator(shortlist);
  return e;
}

std::vector<Words> sourceSentences(const ModelFiles& m, const Vocab& vocab, std::size_t count) {
  std::vector<Words> out;
  if(m.base) {
    std::mt19937 gen(11);
    std::uniform_int_distribution<std::size_t> word(2, bench::kBaseWords - 1);
    out.resize(count);
    for(auto& s : out) {
      for(int i = 0; i + 1 < kBaseSentenceWords; ++i)
        s.push_back(Word::fromWordIndex(word(gen)));
      s.push_back(Word::fromWordIndex(0));
    }
    return out;
  }
  std::ifstream in(kReference + "/heldout/ordinary.en");
  for(std::string line; out.size() < count && std::getline(in, line);)
    out.push_back(vocab.impl()->encode(line, true, true));
  ABORT_IF(out.size() < count, "Too few held-out sentences for {}", count);
  return out;
}

std::shared_ptr<data::CorpusBatch> batchOf(const std::vector<Words>& sentences, std::size_t from, std::size_t count) {
  std::size_t width = 0;
  for(std::size_t b = 0; b < count; ++b)
    width = std::max(width, sentences[from + b].size());
  auto sub = std::make_shared<data::SubBatch>(count, width);
  for(std::size_t b = 0; b < count; ++b)
    for(std::size_t t = 0; t < sentences[from + b].size(); ++t) {
      sub->indices()[sub->locate(b, t)] = sentences[from + b][t];
      sub->mask()[sub->locate(b, t)] = 1.f;
    }
  auto batch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  std::vector<std::size_t> ids(count);
  std::iota(ids.begin(), ids.end(), from);
  batch->setSentenceIds(ids);
  return batch;
}

// A peer process of one configuration: it answers each "run" with the wall seconds and target
// words of one pass over the sentences.
class PeerProcess {
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string level_;

public:
  PeerProcess(const std::string& args, int threads, const std::string& levelVariables) {
    // Close-on-exec: a second peer must not inherit this one's input, or this one would never
    // see its input end.
    int in[2], out[2];
    if(pipe2(in, O_CLOEXEC) != 0)
      return;
    if(pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if(pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/bin/sh", "sh", "-c", peerScript(args, threads, levelVariables).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    // "ready", then the level the peer's own kernels run at, as its log names it.
    char line[256];
    const std::string ready = "ready ";
    if(!from_ || !fgets(line, sizeof(line), from_) || std::string(line).compare(0, ready.size(), ready) != 0) {
      stop();
      return;
    }
    std::istringstream(line + ready.size()) >> level_;
  }
  ~PeerProcess() { stop(); }
  bool ok() const { return to_ && from_; }
  const std::string& level() const { return level_; }
  bool pass(double& seconds, double& words) {
    if(!ok() || std::fputs("run\n", to_) < 0 || std::fflush(to_) != 0)
      return false;
    char line[256];
    if(!fgets(line, sizeof(line), from_))
      return false;
    std::istringstream reply(line);
    return static_cast<bool>(reply >> seconds >> words);
  }
  void stop() {
    if(to_)
      std::fclose(to_);
    if(from_)
      std::fclose(from_);
    to_ = from_ = nullptr;
    if(pid_ > 0)
      waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
};

std::string caseName(
    const std::string& model, const std::string& precision, bool shortlist, int beam, int batch, int threads) {
  return model + "/" + precision + (shortlist ? "/shortlist" : "/full") + "/beam:" + std::to_string(beam)
         + "/batch:" + std::to_string(batch) + "/threads:" + std::to_string(threads);
}

// The cores this process may run on, as taskset lists them.
std::string cores() {
  cpu_set_t set;
  if(sched_getaffinity(0, sizeof(set), &set) != 0)
    return "?";
  std::string out;
  for(int c = 0; c < CPU_SETSIZE; ++c) {
    if(!CPU_ISSET(c, &set))
      continue;
    int last = c;
    while(last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
      ++last;
    out += (out.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
    c = last;
  }
  return out;
}

// How the peer's levels were chosen, for the table's heading and the benchmark's context.
std::string peerLevelsText() {
  const auto levels = peerLevels();
  if(!levels[0].forced.empty())
    return "held to the same level (" + levels[0].variables.substr(1) + ")";
  if(levels.size() > 1)
    return "at its own level and at " + levels[1].forced + " (" + levels[1].variables.substr(1)
           + "), the faster counting";
  return "at its own level";
}

// The cases with the peer, printed when the run ends, after the benchmark's own output, as a
// table bench/README.md takes as it stands.
struct Table {
  struct Row {
    std::string name, peerLevel;
    double ours, peer, ratio, paired, pairedLow, pairedHigh, ourWords, peerWords, wordsRatio, wordsPerPeer;
  };
  std::vector<Row> rows;
  ~Table() {
    if(rows.empty())
      return;
    char date[16];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof(date), "%Y-%m-%d", std::localtime(&now));
    std::printf("\nMeasured %s at %s, the peer %s, on cores %s, %d repetitions a case.\n\n", date, levelName(),
                peerLevelsText().c_str(), cores().c_str(), peerRepetitions());
    std::printf(
        "| case | ours sentences/s | peer sentences/s | peer level | x peer | x peer paired | paired range "
        "| ours words/s | peer words/s | x peer words/s | words/peer |\n");
    std::printf("|---|--:|--:|---|--:|--:|--:|--:|--:|--:|--:|\n");
    for(const auto& r : rows)
      std::printf("| %s | %.1f | %.1f | %s | %.2f | %.2f | %.2f-%.2f | %.0f | %.0f | %.2f | %.3f |\n", r.name.c_str(),
                  r.ours, r.peer, r.peerLevel.c_str(), r.ratio, r.paired, r.pairedLow, r.pairedHigh, r.ourWords,
                  r.peerWords, r.wordsRatio, r.wordsPerPeer);
    std::fflush(stdout);
  }
};

Table& table() {
  static Table t;
  return t;
}

void Case(benchmark::State& state, std::string name, std::string precision, bool shortlist, int beam, int batch,
          int threads) {
  setThrowOnAbort();
  openblas_set_num_threads(1);
  const ModelFiles& m = model(name);
  bool eightBit = precision != "float32";
  if(!m.ready || (!eightBit && m.floatModel.empty())) {
    state.SkipWithError(m.error.empty() ? "the float weights of this model come from the peer engine's converter"
                                        : m.error.c_str());
    return;
  }
  const int repetitions = peerRepetitions();
  const std::size_t perBatch = static_cast<std::size_t>(batch);
  // The committed model translates a batch a thread in a fraction of a second, where a moment's
  // load on the machine swings the ratio: it gets 256 sentences a pass, in whole batches a thread.
  const bool quick = name == "en-de";
  const std::size_t batchesPerThread = quick ? std::max(2, 8 / threads) : 1;
  const std::size_t count = batch == 1 ? (m.base ? 8 : quick ? 256 : 16)
                                       : perBatch * static_cast<std::size_t>(threads) * batchesPerThread;

  auto items = io::loadItems(eightBit ? m.eightBitModel : m.floatModel);
  std::shared_ptr<std::string> lexImage;
  std::shared_ptr<data::ShortlistGenerator> generator;
  auto firstVocab = std::make_shared<Vocab>(std::make_shared<Options>(), 0);
  firstVocab->load(m.vocab);
  if(shortlist) {
    std::ifstream in(m.lex, std::ios::binary);
    lexImage = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::shared_ptr<const IVocab> lexVocab = m.base ? std::make_shared<bench::CountVocab>() : firstVocab->impl();
    generator = std::make_shared<data::BinaryShortlistGenerator>(lexImage->data(), lexImage->size(), lexVocab,
                                                                 lexVocab, 0, 1, true, true);
  }
  const auto weights = sharedWeights(m, items, precision, beam);
  std::vector<io::Item> configuration;
  for(auto& item : items)
    if(item.name.compare(0, 8, "special:") == 0)
      configuration.push_back(std::move(item));
  items.clear();
  std::vector<Engine> engines;
  for(int t = 0; t < threads; ++t)
    engines.push_back(makeEngine(m, configuration, weights, precision, beam, generator));
  auto sentences = sourceSentences(m, *engines[0].vocab, count);
  std::vector<std::shared_ptr<data::CorpusBatch>> batches;
  for(std::size_t from = 0; from < count; from += perBatch)
    batches.push_back(batchOf(sentences, from, std::min(perBatch, count - from)));

  // One pass of ours: the workers take the batches in turn, each on its own graph. The workers
  // live as long as the case, as a service's do (and the peer's translators): threads started
  // for each pass would time their start and their first, cold steps too.
  // Between batches, a worker helps the products of those still at work, as a service's do.
  std::vector<double> wordsOf(engines.size(), 0.0);
  std::atomic<std::size_t> next{0};
  cpu::SpareThreads spare(threads);
  auto worker = [&](std::size_t w) {
    for(std::size_t b; (b = next++) < batches.size();) {
      cpu::SpareThreads::Working working(spare);
      BeamSearch search(engines[w].options, engines[w].scorers, engines[w].vocab);
      for(const auto& history : search.search(engines[w].graph, batches[b])) {
        // The peer counts no end of sentence in its output; a translation that stopped at its
        // length limit has none either.
        const Words top = std::get<0>(history->top());
        const bool ended = !top.empty() && top.back() == engines[w].vocab->getEosId();
        wordsOf[w] += static_cast<double>(top.size() - (ended ? 1 : 0));
      }
    }
  };
  bench::WorkerPool pool(engines.size() - 1);  // and the calling thread
  auto ours = [&](double& words) {
    next = 0;
    std::fill(wordsOf.begin(), wordsOf.end(), 0.0);
    double begin = wallSeconds();
    pool.run(worker);
    words = std::accumulate(wordsOf.begin(), wordsOf.end(), 0.0);
    return wallSeconds() - begin;
  };
  double ourWords = 0;
  ours(ourWords);  // lays the parameters out in every graph

  std::vector<std::unique_ptr<PeerProcess>> peers;
  std::vector<std::string> peerNames;
  if(!m.peerModel.empty()) {
    std::string sourcesFile = work().dir + "/" + name + "/sources.txt";
    {
      std::ofstream out(sourcesFile);
      for(const auto& s : sentences) {
        for(std::size_t i = 0; i < s.size(); ++i)
          out << (i ? " " : "") << s[i].toWordIndex();
        out << "\n";
      }
    }
    std::vector<std::pair<int, int>> ways{{threads, 1}};  // threads inside the translator, translators
    if(threads > 1)
      ways.push_back({1, threads});
    for(const auto& level : peerLevels()) {
      // Where the peer's own choice is the level already, it would be timed twice.
      if(std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p->level() == level.forced; }))
        continue;
      for(auto way : ways) {
        std::ostringstream args;
        args << "serve " << quote(m.peerModel) << " " << quote(m.peerVocab) << " " << (eightBit ? "int8" : "float32")
             << " " << way.first << " " << way.second << " " << beam << " " << batch << " " << m.lengthFactor << " "
             << quote(sourcesFile) << (shortlist ? " vmap" : "");
        peers.push_back(std::make_unique<PeerProcess>(args.str(), way.first, level.variables));
        if(!peers.back()->ok()) {
          state.SkipWithError("the peer engine did not start");
          return;
        }
        peerNames.push_back(std::string(way.second > 1 ? "translators" : "intra") + " " + peers.back()->level());
      }
    }
  }

  std::vector<double> ourSeconds;
  std::vector<std::vector<double>> peerSeconds(peers.size());
  std::vector<double> peerWords(peers.size(), 0.0);
  for(auto _ : state) {
    for(int r = 0; r < repetitions; ++r) {
      ourSeconds.push_back(ours(ourWords));
      for(std::size_t p = 0; p < peers.size(); ++p) {
        double seconds = 0;
        if(!peers[p]->pass(seconds, peerWords[p])) {
          state.SkipWithError("the peer engine stopped");
          return;
        }
        peerSeconds[p].push_back(seconds);
      }
    }
    state.SetIterationTime(median(ourSeconds));
  }
  double oursMedian = median(ourSeconds);
  state.counters["sentences/s"] = static_cast<double>(count) / oursMedian;
  state.counters["words/s"] = ourWords / oursMedian;
  std::string label = std::string(levelName()) + ", " + std::to_string(threads) + " thread(s)";
  if(peers.empty()) {
    label += ", the peer engine left out (" + std::string(kPeerVariable) + " names its folder)";
  } else {
    std::size_t fastest = 0;
    double best = 0;
    for(std::size_t p = 0; p < peers.size(); ++p) {
      double peerMedian = median(peerSeconds[p]);
      state.counters["peer " + peerNames[p] + " sentences/s"] = static_cast<double>(count) / peerMedian;
      if(p == 0 || peerMedian < best) {
        best = peerMedian;
        fastest = p;
      }
    }
    state.counters["x peer"] = best / oursMedian;
    // The same ratio within each repetition, whose passes ran next to each other, then the median
    // of those: a burst of load on a shared machine then moves one repetition's ratio, where it
    // can move one side's median alone.
    std::vector<double> paired;
    for(std::size_t r = 0; r < ourSeconds.size(); ++r) {
      double peerBest = peerSeconds[0][r];
      for(std::size_t p = 1; p < peers.size(); ++p)
        peerBest = std::min(peerBest, peerSeconds[p][r]);
      paired.push_back(peerBest / ourSeconds[r]);
    }
    const double ourRate = ourWords / oursMedian, peerRate = peerWords[fastest] / best;
    Table::Row row{caseName(name, precision, shortlist, beam, batch, threads),
                   peers[fastest]->level(),
                   static_cast<double>(count) / oursMedian,
                   static_cast<double>(count) / best,
                   best / oursMedian,
                   median(paired),
                   *std::min_element(paired.begin(), paired.end()),
                   *std::max_element(paired.begin(), paired.end()),
                   ourRate,
                   peerRate,
                   ourRate / std::max(1e-9, peerRate),
                   ourWords / std::max(1.0, peerWords[fastest])};
    state.counters["x peer paired"] = row.paired;
    state.counters["peer words/s"] = row.peerWords;
    state.counters["x peer words/s"] = row.wordsRatio;
    state.counters["words/peer"] = row.wordsPerPeer;
    table().rows.push_back(std::move(row));
  }
  state.SetLabel(label);
}

void registerAll() {
  benchmark::AddCustomContext("kwantmul level", levelName());
  benchmark::AddCustomContext("peer", peerLevelsText());
  struct Setting {
    const char* model;
    int beam, batch, threads;
  };
  const Setting settings[] = {{"en-de", 4, 1, 1},       {"en-de", 1, 1, 1},       {"en-de", 1, 32, 1},
                              {"en-de", 1, 32, 4},      {"demo-en-de", 4, 1, 1},  {"demo-en-de", 4, 32, 1},
                              {"demo-en-de", 4, 32, 4}, {"base", 4, 1, 1},        {"base", 4, 32, 4}};
  struct Form {
    const char* precision;
    bool shortlist;
  };
  for(const auto& s : settings)
    for(Form f : {Form{"float32", false}, Form{"int8shiftAlphaAll", false}, Form{"int8shiftAlphaAll", true}}) {
      std::string name = "Peer/" + caseName(s.model, f.precision, f.shortlist, s.beam, s.batch, s.threads);
      benchmark::RegisterBenchmark(name.c_str(), Case, s.model, f.precision, f.shortlist, s.beam, s.batch, s.threads)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
}

const bool registered = (registerAll(), true);

}  // namespace
}  // namespace valtren
