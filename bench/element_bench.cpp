// Element-wise kernels: add and multiply on [N, 512] from cache-resident sizes to 64 MB per tensor
// next to memcpy of the same bytes, a row broadcast, the four-lane math next to the C library,
// and the fixed cost of one call on a tiny tensor (a decoder step makes hundreds of them).
// Bandwidth counts every byte read or written once; everything runs on one thread.

#include "functional/functional.h"
#include "bench_support.h"
#include "tensors/cpu/element.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace valtren;
using Handle = valtren::Tensor;

void report(benchmark::State& state, double elements, double bytesPerElement) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * elements * bytesPerElement));
  // Seconds per element, printed with an SI prefix (n, p).
  state.counters["per_elem"] =
      benchmark::Counter(elements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Rows of 512 floats: 16 rows = 32 KB per tensor (L1) ... 32768 rows = 64 MB per tensor.
void rowArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("rows");
  for(int rows : {16, 128, 1024, 8192, 32768})
    b->Arg(rows);
}

template <bool multiply> void BM_Elementwise(benchmark::State& state) {
  using namespace functional;
  int rows = state.range(0);
  bench::Tensors tensors;
  Handle out = tensors.random({rows, 512}), a = tensors.random({rows, 512}), b = tensors.random({rows, 512});
  for(auto _ : state) {
    if constexpr(multiply)
      cpu::Element(_1 = _2 * _3, out, a, b);
    else
      cpu::Element(_1 = _2 + _3, out, a, b);
    benchmark::ClobberMemory();
  }
  report(state, rows * 512.0, 12);
}
void BM_Add(benchmark::State& state) { BM_Elementwise<false>(state); }
void BM_Multiply(benchmark::State& state) { BM_Elementwise<true>(state); }
BENCHMARK(BM_Add)->Apply(rowArgs);
BENCHMARK(BM_Multiply)->Apply(rowArgs);

// The one-lane loop on the same work: a last dimension of 510 keeps the call off four lanes.
void BM_AddOneLane(benchmark::State& state) {
  using namespace functional;
  int rows = state.range(0);
  bench::Tensors tensors;
  Handle out = tensors.random({rows, 510}), a = tensors.random({rows, 510}), b = tensors.random({rows, 510});
  for(auto _ : state) {
    cpu::Element(_1 = _2 + _3, out, a, b);
    benchmark::ClobberMemory();
  }
  report(state, rows * 510.0, 12);
}
BENCHMARK(BM_AddOneLane)->Apply(rowArgs);

void BM_Memcpy(benchmark::State& state) {
  int rows = state.range(0);
  bench::Tensors tensors;
  Handle out = tensors.random({rows, 512}), a = tensors.random({rows, 512});
  std::size_t bytes = rows * 512 * sizeof(float);
  for(auto _ : state) {
    std::memcpy(out->data(), a->data(), bytes);
    benchmark::ClobberMemory();
  }
  report(state, rows * 512.0, 8);
}
BENCHMARK(BM_Memcpy)->Apply(rowArgs);

// [N, 512] + [1, 512]: a bias row reused for every row.
void BM_AddBroadcastRow(benchmark::State& state) {
  using namespace functional;
  int rows = state.range(0);
  bench::Tensors tensors;
  Handle out = tensors.random({rows, 512}), a = tensors.random({rows, 512}), bias = tensors.random({1, 512});
  for(auto _ : state) {
    cpu::Element(_1 = _2 + _3, out, a, bias);
    benchmark::ClobberMemory();
  }
  report(state, rows * 512.0, 8);
}
BENCHMARK(BM_AddBroadcastRow)->Apply(rowArgs);

// Fixed cost of one call: [1, 4] tensors, four lanes.
void BM_CallOverhead(benchmark::State& state) {
  using namespace functional;
  bench::Tensors tensors;
  Handle out = tensors.random({1, 4}), a = tensors.random({1, 4}), b = tensors.random({1, 4});
  for(auto _ : state) {
    cpu::Element(_1 = _2 + _3, out, a, b);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CallOverhead);

// Math on 4096 cache-resident floats in a range where every function is meaningful.
std::vector<float> mathInputs() {
  std::vector<float> x(4096);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(0.01f, 8.0f);
  for(float& v : x)
    v = d(rng);
  return x;
}

template <float32x4 (*f)(float32x4)> void BM_Lanes(benchmark::State& state) {
  std::vector<float> x = mathInputs(), y(x.size());
  for(auto _ : state) {
    for(std::size_t i = 0; i < x.size(); i += 4)
      f(float32x4::load(&x[i])).store(&y[i]);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  report(state, x.size(), 8);
}
template <float (*f)(float)> void BM_Library(benchmark::State& state) {
  std::vector<float> x = mathInputs(), y(x.size());
  for(auto _ : state) {
    for(std::size_t i = 0; i < x.size(); ++i)
      y[i] = f(x[i]);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  report(state, x.size(), 8);
}
float libraryExp(float x) { return expf(x); }
float libraryTanh(float x) { return tanhf(x); }
float libraryLog(float x) { return logf(x); }
BENCHMARK(BM_Lanes<functional::expX4>)->Name("BM_ExpLanes");
BENCHMARK(BM_Library<libraryExp>)->Name("BM_Expf");
BENCHMARK(BM_Lanes<functional::tanhX4>)->Name("BM_TanhLanes");
BENCHMARK(BM_Library<libraryTanh>)->Name("BM_Tanhf");
BENCHMARK(BM_Lanes<functional::logX4>)->Name("BM_LogLanes");
BENCHMARK(BM_Library<libraryLog>)->Name("BM_Logf");

}  // namespace
