// Option reads as engine components make them while they build graphs and decoders: a scalar read
// through the fast view against the same read straight from the YAML tree. "allocs/iter" counts
// heap allocations made inside the timed loop.

#include "common/options.h"

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {
std::atomic<size_t> allocations{0};
}

// The replaced operators below allocate with malloc and free with free throughout; GCC, seeing
// them inlined into one another, takes that pairing for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if(void* p = std::malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// A configuration of the size the translation defaults have.
std::string configText() {
  std::string text =
      "beam-size: 4\nnormalize: 0.6\nmax-length-factor: 3\nmini-batch: 32\nmaxi-batch: 100\n"
      "workspace: 512\nskip-cost: true\nvocabs: [vocab.spm, vocab.spm]\ntype: transformer\n";
  for(int i = 0; i < 150; ++i)
    text += "option-" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return text;
}

class Counted {
public:
  explicit Counted(benchmark::State& state) : state_(state), start_(allocations.load()) {}
  ~Counted() {
    state_.counters["allocs/iter"] = benchmark::Counter(
        static_cast<double>(allocations.load() - start_) / static_cast<double>(state_.iterations()));
  }

private:
  benchmark::State& state_;
  size_t start_;
};

void BM_OptionsGetInt(benchmark::State& state) {
  valtren::Options options;
  options.parse(configText());
  options.get<int>("beam-size");  // builds the view outside the loop
  Counted counted(state);
  for(auto _ : state)
    benchmark::DoNotOptimize(options.get<int>("beam-size"));
}
BENCHMARK(BM_OptionsGetInt);

void BM_OptionsGetFloat(benchmark::State& state) {
  valtren::Options options;
  options.parse(configText());
  options.get<float>("normalize");
  Counted counted(state);
  for(auto _ : state)
    benchmark::DoNotOptimize(options.get<float>("normalize"));
}
BENCHMARK(BM_OptionsGetFloat);

void BM_OptionsGetBoolWithDefault(benchmark::State& state) {
  valtren::Options options;
  options.parse(configText());
  options.has("skip-cost");
  Counted counted(state);
  for(auto _ : state) {
    benchmark::DoNotOptimize(options.get<bool>("skip-cost", false));
    benchmark::DoNotOptimize(options.get<bool>("not-there", false));
  }
}
BENCHMARK(BM_OptionsGetBoolWithDefault);

void BM_OptionsGetText(benchmark::State& state) {
  valtren::Options options;
  options.parse(configText());
  options.has("type");
  Counted counted(state);
  for(auto _ : state)
    benchmark::DoNotOptimize(options.get<std::string>("type"));
}
BENCHMARK(BM_OptionsGetText);

// The probe alone, with the key hash already known: what the text hash adds is the difference.
void BM_FastViewFindByHash(benchmark::State& state) {
  const valtren::FastOpt view(YAML::Load(configText()));
  uint64_t hash = valtren::optionKeyHash("beam-size");
  Counted counted(state);
  for(auto _ : state) {
    benchmark::DoNotOptimize(hash);
    benchmark::DoNotOptimize(view.find(hash)->value<int64_t>());
  }
}
BENCHMARK(BM_FastViewFindByHash);

void BM_YamlLookupInt(benchmark::State& state) {
  const YAML::Node tree = YAML::Load(configText());
  Counted counted(state);
  for(auto _ : state)
    benchmark::DoNotOptimize(tree["beam-size"].as<int>());
}
BENCHMARK(BM_YamlLookupInt);

void BM_YamlLookupFloat(benchmark::State& state) {
  const YAML::Node tree = YAML::Load(configText());
  Counted counted(state);
  for(auto _ : state)
    benchmark::DoNotOptimize(tree["normalize"].as<float>());
}
BENCHMARK(BM_YamlLookupFloat);

}  // namespace
