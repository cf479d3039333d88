// The row operators of a transformer decoder step: softmax over attention rows (512 keys) and
// over the output vocabulary (32000 words), layer normalisation at widths 512 and 1024, and the
// attention head swap {0, 2, 1, 3} through its row-moving kernel against the element-by-element
// permutation. Softmax at every level: the entry, four lanes, one lane and each wide level directly.
// Float products of few rows (a beam, a short sentence) against a weight matrix, B as stored or
// transposed (the tied output layer), by the library and by the few-row kernel at each level, side
// by side to find where the library takes over; items/s counts multiply-adds.
// Products against a model's weights as translation runs them, one weight matrix after another:
// several copies of B cycle so that together they outgrow the processor's caches, as a model's
// weights do. The library, the few-row kernel (B as stored) and the kernel over packed weights,
// each at the processor's level; items/s counts multiply-adds, so GFLOPS are twice them.
// The batched products of a decoder step's context attention: a beam's queries against the keys
// and values of their sentences. Bytes/s counts one read and one write of the tensor; everything
// runs on one thread.

#include "bench_support.h"
#include "kwantmul/cpu_type.h"
#include "tensors/cpu/blas.h"
#include "tensors/cpu/layer_norm.h"
#include "tensors/cpu/packed_weights.h"
#include "tensors/cpu/prod.h"
#include "tensors/cpu/small_prod.h"
#include "tensors/cpu/small_prod_kernels.h"
#include "tensors/cpu/softmax.h"
#include "tensors/cpu/softmax_kernels.h"
#include "tensors/cpu/transpose.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace valtren;

void setBytes(benchmark::State& state, const Tensor& t) {
  state.SetBytesProcessed(state.iterations() * int64_t(t->size()) * 2 * int64_t(sizeof(float)));
}

// Args: rows, cols.
template <void (*kernel)(Tensor, Tensor)> void BM_RowKernel(benchmark::State& state) {
  bench::Tensors tensors(-4.f, 4.f);
  const int rows = int(state.range(0)), cols = int(state.range(1));
  Tensor in = tensors.random({rows, cols}), out = tensors.random({rows, cols});
  for(auto _ : state) {
    kernel(out, in);
    benchmark::ClobberMemory();
  }
  setBytes(state, in);
}

// 64 rows: 8 heads x 8 queries of a 512-key attention; 8 rows: a beam of 8 over 32000 words;
// 512 rows: a decoder step's attention, 128 beam rows of 4 heads over 20 words.
void RowArgs(benchmark::internal::Benchmark* b) { b->Args({64, 512})->Args({8, 32000})->Args({512, 20}); }

BENCHMARK_TEMPLATE(BM_RowKernel, cpu::Softmax)->Apply(RowArgs);
BENCHMARK_TEMPLATE(BM_RowKernel, cpu::SoftmaxX4)->Apply(RowArgs);
BENCHMARK_TEMPLATE(BM_RowKernel, cpu::SoftmaxScalar)->Apply(RowArgs);
BENCHMARK_TEMPLATE(BM_RowKernel, cpu::LogSoftmax)->Apply(RowArgs);
BENCHMARK_TEMPLATE(BM_RowKernel, cpu::LogSoftmaxX4)->Apply(RowArgs);
BENCHMARK_TEMPLATE(BM_RowKernel, cpu::LogSoftmaxScalar)->Apply(RowArgs);

// Each wide level the processor has, called directly; the label names it.
void BM_WideRowKernel(benchmark::State& state, void (*rows)(const float*, float*, int, int), kwantmul::CPUType needs,
                      const char* level) {
  if(kwantmul::HardwareCPUType() < needs) {
    state.SkipWithError("the processor lacks this level");
    return;
  }
  bench::Tensors tensors(-4.f, 4.f);
  const int r = int(state.range(0)), cols = int(state.range(1));
  Tensor in = tensors.random({r, cols}), out = tensors.random({r, cols});
  for(auto _ : state) {
    rows(in->data<float>(), out->data<float>(), r, cols);
    benchmark::ClobberMemory();
  }
  setBytes(state, in);
  state.SetLabel(level);
}
BENCHMARK_CAPTURE(BM_WideRowKernel, softmax_avx2, cpu::avx2::SoftmaxRows, kwantmul::CPUType::AVX2, "AVX2")
    ->Apply(RowArgs);
BENCHMARK_CAPTURE(BM_WideRowKernel, softmax_avx512, cpu::avx512::SoftmaxRows, kwantmul::CPUType::AVX512BW, "AVX-512")
    ->Apply(RowArgs);
BENCHMARK_CAPTURE(BM_WideRowKernel, logsoftmax_avx2, cpu::avx2::LogSoftmaxRows, kwantmul::CPUType::AVX2, "AVX2")
    ->Apply(RowArgs);
BENCHMARK_CAPTURE(BM_WideRowKernel, logsoftmax_avx512, cpu::avx512::LogSoftmaxRows, kwantmul::CPUType::AVX512BW,
                  "AVX-512")
    ->Apply(RowArgs);

// Args: rows, cols; gain and bias per column.
void BM_LayerNormalization(benchmark::State& state) {
  bench::Tensors tensors(-4.f, 4.f);
  const int rows = int(state.range(0)), cols = int(state.range(1));
  Tensor in = tensors.random({rows, cols}), out = tensors.random({rows, cols});
  Tensor gamma = tensors.random({cols}, 0.5f, 1.5f), beta = tensors.random({cols});
  for(auto _ : state) {
    cpu::LayerNormalization(out, in, gamma, beta, 1e-6f);
    benchmark::ClobberMemory();
  }
  setBytes(state, in);
}
BENCHMARK(BM_LayerNormalization)->Args({64, 512})->Args({64, 1024});

// Args: batch, time steps, heads, head size: [B, T, H, D] to [B, H, T, D].
template <bool rows> void BM_HeadSwap(benchmark::State& state) {
  bench::Tensors tensors(-4.f, 4.f);
  const Shape shape{int(state.range(0)), int(state.range(1)), int(state.range(2)), int(state.range(3))};
  const Shape swapped{shape[0], shape[2], shape[1], shape[3]};
  Tensor in = tensors.random(shape), out = tensors.random(swapped);
  const std::vector<int> axes = {0, 2, 1, 3};
  for(auto _ : state) {
    if(rows)
      cpu::Transpose(out, in, axes);
    else
      cpu::TransposeGeneric(out, in, axes);
    benchmark::ClobberMemory();
  }
  setBytes(state, in);
}
// One decoder step of a beam of 8 (T = 1), and an encoder pass over 8 sentences of 32 tokens.
void HeadArgs(benchmark::internal::Benchmark* b) { b->Args({8, 1, 8, 64})->Args({8, 32, 8, 64}); }
BENCHMARK_TEMPLATE(BM_HeadSwap, true)->Apply(HeadArgs);
BENCHMARK_TEMPLATE(BM_HeadSwap, false)->Apply(HeadArgs);

// Args: rows of A, inner dimension, columns of C, B transposed (0 or 1).
void BM_FloatProd(benchmark::State& state, cpu::SmallProdKernel kernel, bool available, const char* level) {
  if(!available) {
    state.SkipWithError("the processor lacks this level");
    return;
  }
  bench::Tensors tensors;
  const std::int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const bool transB = state.range(3) != 0;
  Tensor a = tensors.random({int(m), int(k)});
  Tensor b = transB ? tensors.random({int(n), int(k)}) : tensors.random({int(k), int(n)});
  Tensor c = tensors.random({int(m), int(n)});
  const std::int64_t ldb = transB ? k : n;
  for(auto _ : state) {
    kernel(false, transB, m, n, k, 1.f, a->data<float>(), k, b->data<float>(), ldb, 0.f, c->data<float>(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * m * n * k);
  state.SetLabel(level);
}

void FloatProdArgs(benchmark::internal::Benchmark* b) {
  // A decoder step's attention over 12 source words with heads of 32 (scores, then the weighted
  // values), the small model's projections and output layer, then the base size's.
  const std::int64_t shapes[][3] = {{32, 12, 1},   {12, 32, 0},   {128, 128, 0},  {128, 512, 0}, {512, 128, 0},
                                    {128, 6000, 1}, {512, 512, 0}, {512, 2048, 0}, {2048, 512, 0}, {512, 32000, 1}};
  for(const auto& s : shapes)
    for(std::int64_t m : {1, 2, 4, 8, 12, 16, 24, 32})
      b->Args({m, s[0], s[1], s[2]});
  // An encoder's attention over a sentence of 24 or 48 words (heads of 32 and 64): more rows than
  // the few-row kernel takes for weights, against a B small enough that it still takes them.
  const std::int64_t attention[][3] = {{32, 24, 1}, {24, 32, 0}, {64, 48, 1}, {48, 64, 0}};
  for(const auto& s : attention)
    for(std::int64_t m : {48, 128})
      b->Args({m, s[0], s[1], s[2]});
}

bool hasFma() { return kwantmul::HardwareCPUType() >= kwantmul::CPUType::AVX2 && __builtin_cpu_supports("fma"); }

BENCHMARK_CAPTURE(BM_FloatProd, library, cpu::blas::sgemm, true, "library")->Apply(FloatProdArgs);
BENCHMARK_CAPTURE(BM_FloatProd, few_rows_x4, cpu::x4::SmallProd, true, "four lanes")->Apply(FloatProdArgs);
BENCHMARK_CAPTURE(BM_FloatProd, few_rows_avx2fma, cpu::avx2fma::SmallProd, hasFma(), "AVX2+FMA")
    ->Apply(FloatProdArgs);
BENCHMARK_CAPTURE(BM_FloatProd, few_rows_avx512, cpu::avx512::SmallProd,
                  kwantmul::HardwareCPUType() >= kwantmul::CPUType::AVX512BW, "AVX-512")
    ->Apply(FloatProdArgs);

enum class WeightPath { library, fewRows, packed };

// The copies of B of the shape last asked for, and their packed forms: Google Benchmark calls a
// case several times while it settles the iteration count, and the copies take a while to fill.
struct WeightCopies {
  std::int64_t k = 0, n = 0;
  bool transB = false, single = false;
  std::vector<std::vector<float>> b;
  std::vector<std::shared_ptr<const cpu::PackedWeights>> packed;
};

// Enough copies to pass every cache, or with `single` one, which stays in the shared cache as a
// small model's weights do over its decoder steps.
const WeightCopies& weightCopies(std::int64_t k, std::int64_t n, bool transB, bool single) {
  static WeightCopies held;
  if(held.k == k && held.n == n && held.transB == transB && held.single == single && !held.b.empty())
    return held;
  held = WeightCopies();
  held.k = k, held.n = n, held.transB = transB, held.single = single;
  const std::int64_t copies = single ? 1 : std::max<std::int64_t>(1, (std::int64_t(48) << 20) / (k * n * 4));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  for(std::int64_t i = 0; i < copies; ++i) {
    held.b.emplace_back(std::size_t(k * n));
    for(float& x : held.b.back())
      x = d(rng);
    held.packed.push_back(cpu::packedWeights(held.b.back().data(), transB ? k : n, transB, k, n));
  }
  return held;
}

// Args: rows of A, inner dimension, columns of C, B transposed (0 or 1), one copy of B (0 or 1).
void BM_WeightProd(benchmark::State& state, WeightPath path) {
  bench::Tensors tensors;
  const std::int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const bool transB = state.range(3) != 0;
  const std::int64_t ldb = transB ? k : n;
  const WeightCopies& weights = weightCopies(k, n, transB, state.range(4) != 0);
  const std::int64_t copies = std::int64_t(weights.b.size());
  Tensor a = tensors.random({int(m), int(k)});
  Tensor c = tensors.random({int(m), int(n)});
  Tensor bias = tensors.random({int(n)});
  std::int64_t next = 0;
  for(auto _ : state) {
    const float* b = weights.b[std::size_t(next)].data();
    if(path == WeightPath::packed) {
      cpu::packedProd(m, 1.f, a->data<float>(), k, *weights.packed[std::size_t(next)], bias->data<float>(),
                      c->data<float>(), n);
    } else {
      if(path == WeightPath::library)
        cpu::blas::sgemm(false, transB, m, n, k, 1.f, a->data<float>(), k, b, ldb, 0.f, c->data<float>(), n);
      else
        cpu::smallProd(false, transB, m, n, k, 1.f, a->data<float>(), k, b, ldb, 0.f, c->data<float>(), n);
      // The bias as the affine node adds it without packed weights.
      float* out = c->data<float>();
      const float* add = bias->data<float>();
      for(std::int64_t i = 0; i < m; ++i)
        for(std::int64_t j = 0; j < n; ++j)
          out[i * n + j] += add[j];
    }
    next = next + 1 == copies ? 0 : next + 1;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * m * n * k);
  state.SetLabel(std::to_string(copies) + " copies of B");
}

// The small and demo models' projections and ffn, the base size's, and the tied output layers of
// the committed model and the base size, for a beam or a batch of greedy sentences (2 rows are
// also the last block of 8 and of 32), and for an encoder over a batch (256 rows and more, where
// the few-row kernel has long stopped); the paths of one case next to each other, so that they
// meet the same load on the machine.
const bool weightProdRegistered = [] {
  const std::int64_t shapes[][3] = {{128, 128, 0},  {128, 512, 0},  {256, 1024, 0}, {512, 512, 0},  {512, 2048, 0},
                                    {2048, 512, 0}, {256, 8000, 1}, {512, 32000, 0}, {512, 32000, 1}};
  const std::pair<const char*, WeightPath> paths[] = {
      {"library", WeightPath::library}, {"few_rows", WeightPath::fewRows}, {"packed", WeightPath::packed}};
  for(const auto& s : shapes)
    for(std::int64_t m : {1, 2, 4, 8, 32, 64, 128, 256, 512, 1024, 2048, 4096})
      for(const auto& path : paths)
        if(m <= 128 || path.second != WeightPath::fewRows)
          benchmark::RegisterBenchmark((std::string("BM_WeightProd/") + path.first).c_str(), BM_WeightProd,
                                       path.second)
              ->Args({m, s[0], s[1], s[2], 0});
  // The committed model's tied output layer, its one copy read from the shared cache at every step.
  for(std::int64_t m : {1, 2, 4, 8, 32})
    for(const auto& path : paths)
      benchmark::RegisterBenchmark((std::string("BM_WeightProd/") + path.first + "/one_copy").c_str(), BM_WeightProd,
                                   path.second)
          ->Args({m, 128, 6000, 1, 1});
  return true;
}();

// Args: beam, sentences. Heads of 64, 4 heads, 24 source positions; items/s counts multiply-adds.
void BM_ContextAttentionProducts(benchmark::State& state) {
  bench::Tensors tensors;
  const int beam = int(state.range(0)), batch = int(state.range(1)), heads = 4, dk = 64, source = 24;
  Tensor q = tensors.random({beam * batch, heads, 1, dk});
  Tensor keys = tensors.random({batch, heads, source, dk}), values = tensors.random({batch, heads, source, dk});
  Tensor scores = tensors.random({beam * batch, heads, 1, source}), out = tensors.random({beam * batch, heads, 1, dk});
  for(auto _ : state) {
    cpu::ProdBatched(scores, nullptr, q, keys, false, true, 0.f, 0.125f);
    cpu::ProdBatched(out, nullptr, scores, values, false, false, 0.f, 1.f);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(beam) * batch * heads * source * dk * 2);
}
BENCHMARK(BM_ContextAttentionProducts)->Args({4, 1})->Args({4, 16})->Args({4, 64});

}  // namespace
