// Float products at the shapes a transformer decoder meets (hidden 512, feed-forward 2048, 8 heads
// of 64, 32000 output words) and the n-best choice of beam search against the library's partial
// sort doing the same work. Products report GFLOP/s; everything runs on one thread.

#include "bench_support.h"
#include "tensors/cpu/prod.h"
#include "translator/nth_element.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

using namespace valtren;

void setFlops(benchmark::State& state, double flops) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// [rows, 512] x [512, cols]: feed-forward (cols 2048) and output layer (cols 32000).
void BM_Prod(benchmark::State& state) {
  int rows = state.range(0), cols = state.range(1), inner = 512;
  bench::Tensors tensors;
  Tensor A = tensors.random({rows, inner}), B = tensors.random({inner, cols}), C = tensors.random({rows, cols});
  for(auto _ : state) {
    cpu::Prod(C, A, B, false, false, 0.f, 1.f);
    benchmark::ClobberMemory();
  }
  setFlops(state, 2.0 * rows * inner * cols);
}
BENCHMARK(BM_Prod)
    ->ArgNames({"rows", "cols"})
    ->Args({8, 2048})
    ->Args({64, 2048})
    ->Args({256, 2048})
    ->Args({8, 32000})
    ->Args({64, 32000})
    ->Unit(benchmark::kMicrosecond);

// Attention scores Q K^T over [heads * batch, len, depth]: query length 1 is one decoder step over
// `keys` encoder positions, equal lengths are self-attention.
void BM_ProdBatchedScores(benchmark::State& state) {
  int batch = state.range(0), queries = state.range(1), keys = state.range(2), heads = state.range(3),
      depth = state.range(4);
  bench::Tensors tensors;
  Tensor Q = tensors.random({heads * batch, queries, depth}), K = tensors.random({heads * batch, keys, depth});
  Tensor C = tensors.random({heads * batch, queries, keys});
  for(auto _ : state) {
    cpu::ProdBatched(C, nullptr, Q, K, false, true, 0.f, 0.125f);
    benchmark::ClobberMemory();
  }
  setFlops(state, 2.0 * heads * batch * queries * keys * depth);
}
// The base size's heads, and a decoder step of the committed model at a batch of 32.
BENCHMARK(BM_ProdBatchedScores)
    ->ArgNames({"batch", "queries", "keys", "heads", "depth"})
    ->Args({8, 1, 32, 8, 64})
    ->Args({8, 32, 32, 8, 64})
    ->Args({32, 1, 64, 8, 64})
    ->Args({32, 1, 16, 4, 32})
    ->Unit(benchmark::kMicrosecond);

// Weighted values: [heads * batch, len, keys] x [heads * batch, keys, depth].
void BM_ProdBatchedContext(benchmark::State& state) {
  int batch = state.range(0), queries = state.range(1), keys = state.range(2), heads = state.range(3),
      depth = state.range(4);
  bench::Tensors tensors;
  Tensor W = tensors.random({heads * batch, queries, keys}), V = tensors.random({heads * batch, keys, depth});
  Tensor C = tensors.random({heads * batch, queries, depth});
  for(auto _ : state) {
    cpu::ProdBatched(C, nullptr, W, V, false, false, 0.f, 1.f);
    benchmark::ClobberMemory();
  }
  setFlops(state, 2.0 * heads * batch * queries * keys * depth);
}
BENCHMARK(BM_ProdBatchedContext)
    ->ArgNames({"batch", "queries", "keys", "heads", "depth"})
    ->Args({8, 1, 32, 8, 64})
    ->Args({8, 32, 32, 8, 64})
    ->Args({32, 1, 16, 4, 32})
    ->Unit(benchmark::kMicrosecond);

// Beam-search scores of one step: [sentences, 1, beam, words], log-probability-like values.
std::vector<float> stepScores(int sentences, int beam, int words) {
  std::mt19937 rng(2);
  std::normal_distribution<float> d(-8.f, 3.f);
  std::vector<float> s(sentences * beam * words);
  for(auto& v : s)
    v = d(rng);
  return s;
}

void BM_NBest(benchmark::State& state) {
  int beam = state.range(0), sentences = 8, words = state.range(1);
  bench::Tensors tensors;
  Tensor scores = tensors.random({sentences, 1, beam, words});
  scores->set(stepScores(sentences, beam, words));
  NthElementCPU selector;
  std::vector<float> costs;
  std::vector<std::uint32_t> keys;
  for(auto _ : state) {
    costs.clear();
    keys.clear();
    selector.getNBestList(scores, beam, costs, keys, false);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * sentences * beam * words);
}
BENCHMARK(BM_NBest)->ArgNames({"beam", "words"})->Args({4, 32000})->Args({8, 32000})->Args({4, 2000})->Args({8, 2000});

// The same selection through the standard library: one carried permutation per call.
void BM_NBestStdPartialSort(benchmark::State& state) {
  int beam = state.range(0), sentences = 8, words = state.range(1), block = beam * words;
  std::vector<float> s = stepScores(sentences, beam, words);
  std::vector<std::uint32_t> keys;
  for(auto _ : state) {
    keys.clear();
    std::vector<std::uint32_t> perm(block);
    std::iota(perm.begin(), perm.end(), 0u);
    for(int b = 0; b < sentences; ++b) {
      const float* sb = s.data() + b * block;
      std::partial_sort(perm.begin(), perm.begin() + beam, perm.end(),
                        [sb](std::uint32_t x, std::uint32_t y) { return sb[x] > sb[y]; });
      for(int j = 0; j < beam; ++j)
        keys.push_back(perm[j] + b * block);
    }
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * sentences * beam * words);
}
BENCHMARK(BM_NBestStdPartialSort)
    ->ArgNames({"beam", "words"})
    ->Args({4, 32000})
    ->Args({8, 32000})
    ->Args({4, 2000})
    ->Args({8, 2000});

}  // namespace
