// The translation service on the committed en-de model (8-bit, and float32 beside it) over a few thousand real English
// messages (the msgids of the installed German gettext catalogs): words per second against the
// worker count, the batch sizes the pool makes of them, a request answered from the cache against
// one that is translated, the latency of a one-sentence request while long texts are queued,
// next to its latency alone, and the resident memory of one service after 20,000 distinct texts
// went through its translation cache.

#include "async_service.h"
#include "memory_bundle.h"
#include "own_process.h"
#include "service_options.h"

#include "common/options.h"
#include "kwantmul/cpu_type.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace valtren;
using namespace valtren::kestrune;

const std::string kModel = std::string(QUILLMERE_SOURCE_DIR) + "/tools/reference/models/en-de";

std::shared_ptr<Options> modelOptions() {
  auto o = std::make_shared<Options>();
  o->set("models", std::vector<std::string>{kModel + "/model.npz"}, "vocabs",
         std::vector<std::string>{kModel + "/vocab.spm", kModel + "/vocab.spm"});
  o->set("beam-size", 4, "normalize", 1.0f, "word-penalty", 0.0f, "max-length-factor", 3.0f);
  o->set("mini-batch-words", 1000, "max-length-break", 128, "skerrow-mode", std::string("paragraph"));
  o->set("workspace", 128, "gemm-precision", std::string("float32"));
  o->set("ignore-model-config", false, "skip-cost", false);
  return o;
}

// The committed configuration as the application loads it: the 8-bit model from a memory bundle.
std::shared_ptr<TranslationModel> eightBitModel(std::size_t workers) {
  auto options = readServiceOptionsFile(kModel + "/config.kwantmul8bitalpha.yml");
  return std::make_shared<TranslationModel>(options, getModelMemoryBundleFromConfig(options), workers);
}

std::shared_ptr<TranslationModel> floatModel(std::size_t workers) {
  return std::make_shared<TranslationModel>(modelOptions(), ModelMemoryBundle(), workers);
}

// The original strings of a gettext catalog: magic, revision, count, offset of the originals table.
void readMessageIds(const std::string& path, std::set<std::string>& out) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    std::uint32_t v = 0;
    if(at + 4 <= bytes.size())
      std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  if(bytes.size() < 20 || u32(0) != 0x950412deu)
    return;
  const std::uint32_t count = u32(8), table = u32(12);
  for(std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = u32(table + 8 * i), offset = u32(table + 8 * i + 4);
    if(std::size_t(offset) + length > bytes.size() || length < 12 || length > 160)
      continue;
    std::string s = bytes.substr(offset, length);
    if(s.find_first_of("\n\t%\x04") != std::string::npos || s.find('\0') != std::string::npos)
      continue;  // plural pairs, contexts, format strings and multi-line help
    out.insert(s);
  }
}

const std::vector<std::string>& sentences() {
  static const std::vector<std::string> all = [] {
    std::set<std::string> ids;
    const std::string dir = "/usr/share/locale/de/LC_MESSAGES";
    if(DIR* d = opendir(dir.c_str())) {
      while(dirent* e = readdir(d))
        if(std::strstr(e->d_name, ".mo"))
          readMessageIds(dir + "/" + e->d_name, ids);
      closedir(d);
    }
    std::vector<std::string> v(ids.begin(), ids.end());
    // Every k-th of the sorted set, so the sample spreads over all catalogs.
    std::vector<std::string> picked;
    const std::size_t want = 3000, step = std::max<std::size_t>(1, v.size() / want);
    for(std::size_t i = 0; i < v.size() && picked.size() < want; i += step)
      picked.push_back(v[i]);
    return picked;
  }();
  return all;
}

std::size_t wordCount(const std::string& s) {
  std::istringstream in(s);
  std::size_t n = 0;
  for(std::string w; in >> w;)
    ++n;
  return n;
}

// Waits until `n` callbacks have come.
class Countdown {
public:
  explicit Countdown(std::size_t n) : left_(n) {}
  void done() {
    std::lock_guard<std::mutex> lock(m_);
    if(--left_ == 0)
      cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return left_ == 0; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t left_;
};

void translateAll(AsyncService& service,
                  const std::shared_ptr<TranslationModel>& model,
                  const std::vector<std::string>& texts) {
  Countdown left(texts.size());
  for(const auto& t : texts)
    service.translate(
        model, std::string(t), [&](Response&&) { left.done(); }, ResponseOptions());
  left.wait();
}

// The 8-bit model multiplies at the integer level of the machine; the float model through OpenBLAS,
// one thread per worker.
std::string levelName() {
  switch(kwantmul::DetectCPU()) {
    case kwantmul::CPUType::SSE2:
      return "int8 level SSE2";
    case kwantmul::CPUType::SSSE3:
      return "int8 level SSSE3";
    case kwantmul::CPUType::AVX2:
      return "int8 level AVX2";
    case kwantmul::CPUType::AVX512BW:
      return "int8 level AVX512BW";
    case kwantmul::CPUType::AVX512VNNI:
      return "int8 level AVX512VNNI";
    default:
      return "int8 level unknown";
  }
}

void label(benchmark::State& state) { state.SetLabel(levelName()); }

void BM_WordsPerSecondByWorkers(benchmark::State& state) {
  const std::size_t workers = std::size_t(state.range(0));
  const bool eightBit = state.range(1) == 8;
  auto model = eightBit ? eightBitModel(workers) : floatModel(workers);
  const auto& texts = sentences();
  std::size_t words = 0;
  for(const auto& t : texts)
    words += wordCount(t);
  AsyncService service({workers, 0, "off"});
  translateAll(
      service, model,
      std::vector<std::string>(
          texts.begin(), texts.begin() + std::min<std::size_t>(texts.size(), 64 * workers)));  // builds the replicas
  for(auto _ : state)
    translateAll(service, model, texts);
  state.counters["sentences"] = double(texts.size());
  state.counters["words/s"] = benchmark::Counter(double(words) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(eightBit ? levelName() : "float32 via OpenBLAS");
}

void BM_CacheHitAgainstMiss(benchmark::State& state) {
  const bool hit = state.range(0) == 1;
  auto model = eightBitModel(1);
  AsyncService service({1, hit ? 1u << 16 : 0u, "off"});
  const std::string text = "The file could not be saved.";
  translateAll(service, model, {text});
  for(auto _ : state)
    translateAll(service, model, {text});
  state.SetLabel(std::string(hit ? "cache hit, " : "translated, ") + levelName());
}

// Latency of one short request; with `queued`, 8 long texts of 40 sentences wait before it.
void BM_ShortRequestLatency(benchmark::State& state) {
  const bool queued = state.range(0) == 1;
  const std::size_t workers = 4;
  auto model = eightBitModel(workers);
  AsyncService service({workers, 0, "off"});
  const auto& texts = sentences();
  std::vector<std::string> longTexts;
  for(std::size_t t = 0; t < 8; ++t) {
    std::string joined;
    for(std::size_t i = 0; i < 40; ++i)
      joined += texts[(t * 40 + i) % texts.size()] + "\n\n";
    longTexts.push_back(joined);
  }
  translateAll(service, model, std::vector<std::string>(texts.begin(), texts.begin() + 256));
  std::vector<double> latencies;
  std::size_t round = 0;
  for(auto _ : state) {
    state.PauseTiming();
    Countdown longDone(queued ? longTexts.size() : 0);
    if(queued)
      for(const auto& t : longTexts)
        service.translate(
            model, std::string(t), [&](Response&&) { longDone.done(); }, ResponseOptions());
    const std::string shortText = texts[(1000 + round++) % texts.size()];
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    std::promise<void> answered;
    service.translate(
        model, std::string(shortText), [&](Response&&) { answered.set_value(); }, ResponseOptions());
    answered.get_future().wait();
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    if(queued)
      longDone.wait();
    state.ResumeTiming();
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.SetLabel(std::string(queued ? "behind long texts, " : "alone, ") + levelName());
}

// Resident (VmRSS) or peak resident (VmHWM) memory of this process.
std::size_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for(std::string line; std::getline(in, line);)
    if(line.rfind(field, 0) == 0)
      return std::stoul(line.substr(std::strlen(field)));
  return 0;
}

struct ResidentFigures {
  double seconds = 0, startKiB = 0, endKiB = 0, peakKiB = 0, cacheBytes = 0, cacheEntries = 0;
};

// Distinct texts through one service of 4 workers, the 8-bit model searching with alignments: 20,000 of two catalog messages each, or 5,000
// long sentences of eight messages joined by "and" (about 60 words); with the application's
// 65,536-slot cache and the default byte bound (kind 0), with a byte bound too large to matter so
// that only the slots bound it (1), or with no cache (2), for what translating alone leaves
// resident.
ResidentFigures residentAfterDistinctTexts(int kind, std::size_t messages) {
  const std::size_t workers = 4, count = messages <= 2 ? 20000 : 5000;
  // As the application sets it up: the search keeps alignments, which the cache then holds.
  auto options = readServiceOptionsFile(kModel + "/config.kwantmul8bitalpha.yml");
  options->set("alignment", std::string("soft"));
  auto model = std::make_shared<TranslationModel>(options, getModelMemoryBundleFromConfig(options), workers);
  const auto& texts = sentences();
  std::vector<std::string> distinct;
  for(std::size_t i = 0; i < count; ++i) {
    // Message a, then messages at a fixed stride from it that differs for each round over a.
    std::size_t a = i % texts.size(), stride = 1 + 7 * (i / texts.size());
    std::string text = texts[a];
    for(std::size_t m = 1; m < messages; ++m) {
      std::string next = texts[(a + m * stride) % texts.size()];
      if(messages <= 2) {
        text += " " + next;
        continue;
      }
      // One sentence: no full stop between the parts, and no capital after "and".
      while(!text.empty() && std::strchr(".!?:; ", text.back()))
        text.pop_back();
      if(!next.empty() && next[0] >= 'A' && next[0] <= 'Z')
        next[0] = char(next[0] - 'A' + 'a');
      text += " and " + next;
    }
    distinct.push_back(text);
  }
  ServiceConfig config{workers, kind == 2 ? 0u : 65536u, "off"};
  if(kind == 1)
    config.cacheBytes = std::uint64_t(1) << 40;
  AsyncService service(config);
  translateAll(service, model, std::vector<std::string>(texts.begin(), texts.begin() + 256));  // builds the replicas
  ResidentFigures f;
  f.startKiB = double(statusKiB("VmRSS:"));
  auto start = std::chrono::steady_clock::now();
  translateAll(service, model, distinct);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.endKiB = double(statusKiB("VmRSS:"));
  f.peakKiB = double(statusKiB("VmHWM:"));
  f.cacheBytes = double(service.cacheBytesHeld());
  f.cacheEntries = double(service.cacheEntriesHeld());
  return f;
}

const char* const kResidentResult = "QUILLMERE_RESIDENT_RESULT";

// Each case runs in a process of its own (this executable again, with only that case selected):
// memory the allocator keeps after one case must not count for the next.
void BM_CacheResidentMemory(benchmark::State& state) {
  const int kind = int(state.range(0));
  const std::size_t messages = std::size_t(state.range(1));
  if(const char* resultPath = std::getenv(kResidentResult)) {
    ResidentFigures f = residentAfterDistinctTexts(kind, messages);
    std::ofstream(resultPath) << f.seconds << " " << f.startKiB << " " << f.endKiB << " " << f.peakKiB << " "
                              << f.cacheBytes << " " << f.cacheEntries << "\n";
    for(auto _ : state)
      state.SetIterationTime(f.seconds);
    return;
  }
  const bench::OwnProcessRun run = bench::runInOwnProcess(
      kResidentResult, "^BM_CacheResidentMemory/" + std::to_string(kind) + "/" + std::to_string(messages) + "/");
  ResidentFigures f;
  std::istringstream(run.figures) >> f.seconds >> f.startKiB >> f.endKiB >> f.peakKiB >> f.cacheBytes >> f.cacheEntries;
  if(!run.ok || f.seconds <= 0) {
    state.SkipWithError(run.ok ? "the child process wrote no figures" : run.error.c_str());
    return;
  }
  for(auto _ : state)
    state.SetIterationTime(f.seconds);
  state.counters["texts"] = messages <= 2 ? 20000 : 5000;
  state.counters["rss_start_MB"] = f.startKiB / 1024.;
  state.counters["rss_end_MB"] = f.endKiB / 1024.;
  state.counters["rss_growth_MB"] = (f.endKiB - f.startKiB) / 1024.;
  state.counters["rss_peak_MB"] = f.peakKiB / 1024.;
  state.counters["cache_MB"] = f.cacheBytes / 1048576.;
  state.counters["cache_entries"] = f.cacheEntries;
  const char* what[] = {"cache bound 64 MB, ", "cache bound by slots only, ", "no cache, "};
  state.SetLabel(what[kind] + levelName() + ", own process");
}

// How the batching pool cuts the same sentences, all queued at once, under the model's budget:
// the sizes of the batches the workers would take, as a histogram.
void BM_BatchSizes(benchmark::State& state) {
  auto model = std::make_shared<TranslationModel>(modelOptions(), ModelMemoryBundle(), 1);
  const auto& texts = sentences();
  std::vector<RequestPtr> requests;
  std::uint64_t id = 0;
  for(const auto& t : texts)
    requests.push_back(model->buildRequest(
        id++, std::string(t), [](Response&&) {}, ResponseOptions(), nullptr));
  std::map<std::string, std::size_t> histogram;
  std::size_t batches = 0, sentencesTaken = 0;
  for(auto _ : state) {
    histogram.clear();
    batches = sentencesTaken = 0;
    for(const auto& r : requests)
      model->batchingPool().addSentences(r);
    SentenceBatch batch;
    while(std::size_t n = model->batchingPool().takeBatch(batch)) {
      ++batches;
      sentencesTaken += n;
      const char* bin = n == 1    ? "size_1"
                        : n < 8   ? "size_2-7"
                        : n < 32  ? "size_8-31"
                        : n < 128 ? "size_32-127"
                                  : "size_128+";
      ++histogram[bin];
    }
  }
  for(const auto& [bin, count] : histogram)
    state.counters[bin] = double(count);
  state.counters["batches"] = double(batches);
  state.counters["mean_size"] = batches ? double(sentencesTaken) / double(batches) : 0.;
  label(state);
}

// {workers, 8 for the 8-bit model or 32 for float32}
void workerCounts(benchmark::internal::Benchmark* b) {
  for(int bits : {8, 32}) {
    for(int n : {1, 2, 4, 8})
      b->Args({n, bits});
    b->Args({int(std::max(1u, std::thread::hardware_concurrency())), bits});
  }
}

BENCHMARK(BM_WordsPerSecondByWorkers)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BatchSizes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CacheHitAgainstMiss)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CacheResidentMemory)
    ->ArgsProduct({{0, 1, 2}, {2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_ShortRequestLatency)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

}  // namespace
