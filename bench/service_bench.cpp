// The translation service's bookkeeping around the engine: translation-cache lookups that hit
// against ones that miss, building a request whose segments all come from the cache against one
// that must be queued, and the batching pool filling batches from a few thousand sentences of
// mixed lengths under word budgets of 1024 and 4096, with the batch sizes it produced.

#include "batching_pool.h"
#include "request.h"

#include "common/options.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using namespace valtren;
using namespace valtren::kestrune;

// Sentence lengths of running text: mostly 10 to 40 tokens, a few long ones up to the wrap length.
Segments mixedSegments(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::lognormal_distribution<double> length(3.0, 0.5);
  std::uniform_int_distribution<std::uint32_t> word(2, 31999);
  Segments out(count);
  for(auto& s : out) {
    std::size_t len = std::min<std::size_t>(128, 1 + std::size_t(length(rng)));
    for(std::size_t i = 0; i + 1 < len; ++i)
      s.push_back(Word::fromWordIndex(word(rng)));
    s.push_back(Word::fromWordIndex(0));
  }
  return out;
}

void context() {
  static bool done = [] {
    benchmark::AddCustomContext("instruction level", "scalar (bookkeeping only, no kernels)");
    return true;
  }();
  (void)done;
}

// The pool and cache only pass translation handles along; an empty translation serves.
BestTranslationPtr standIn() { return std::make_shared<const BestTranslation>(); }

void BM_CacheLookup(benchmark::State& state) {
  context();
  const bool hit = state.range(0) != 0;
  HistoryCache cache(1 << 16, 4);
  Segments stored = mixedSegments(4096, 1), other = mixedSegments(4096, 2);
  std::vector<std::uint64_t> keys;
  for(std::size_t i = 0; i < stored.size(); ++i) {
    Request r(0, 7, {stored[i]}, [](BestTranslations&&) {}, nullptr);
    keys.push_back(r.segmentKey(0));
    cache.store(keys.back(), stored[i], standIn());
  }
  const Segments& probe = hit ? stored : other;
  std::size_t i = 0, found = 0;
  for(auto _ : state) {
    auto r = cache.find(keys[i], probe[i]);
    found += r.first;
    i = (i + 1) % keys.size();
  }
  benchmark::DoNotOptimize(found);
  state.SetLabel(hit ? "hit" : "miss (same key, other words)");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheLookup)->Arg(1)->Arg(0);

void BM_BuildRequest(benchmark::State& state) {
  context();
  const bool cached = state.range(0) != 0;
  HistoryCache cache(1 << 16, 4);
  Segments text = mixedSegments(10, 3);
  if(cached) {
    Request warm(0, 7, text, [](BestTranslations&&) {}, &cache);
    for(std::size_t i = 0; i < text.size(); ++i)
      warm.completeSegment(i, standIn());
  }
  std::size_t answered = 0;
  for(auto _ : state) {
    auto r = std::make_shared<Request>(1, 7, text, [&](BestTranslations&&) { ++answered; }, &cache);
    benchmark::DoNotOptimize(r.get());
  }
  state.SetLabel(cached ? "10 sentences, all cached: answered while building" : "10 sentences, none cached");
  state.counters["answered"] = double(answered) / double(state.iterations());
}
BENCHMARK(BM_BuildRequest)->Arg(1)->Arg(0);

void BM_BatchingPool(benchmark::State& state) {
  context();
  Options options;
  options.set("mini-batch-words", int(state.range(0)), "max-length-break", 128);
  Segments segments = mixedSegments(5000, 4);
  std::vector<std::size_t> sizes;
  std::size_t batches = 0, sentences = 0;
  for(auto _ : state) {
    state.PauseTiming();
    BatchingPool pool(options);
    auto request = std::make_shared<Request>(0, 0, segments, [](BestTranslations&&) {}, nullptr);
    state.ResumeTiming();
    pool.addSentences(request);
    SentenceBatch batch;
    sizes.clear();
    while(std::size_t n = pool.takeBatch(batch))
      sizes.push_back(n);
    batches += sizes.size();
    sentences += segments.size();
  }
  std::size_t small = 0, medium = 0, large = 0;
  for(auto n : sizes)
    (n < 16 ? small : n < 64 ? medium : large) += 1;
  state.SetItemsProcessed(std::int64_t(sentences));
  state.counters["batches"] = double(batches) / double(state.iterations());
  state.counters["mean batch"] = double(sentences) / double(batches);
  state.counters["batches <16"] = double(small);
  state.counters["batches 16-63"] = double(medium);
  state.counters["batches 64+"] = double(large);
}
BENCHMARK(BM_BatchingPool)->Arg(1024)->Arg(4096);

}  // namespace
