// One step of the simple recurrent cell at decoder sizes (beam 4 at batch 1 and 16, width 128;
// and width 512): the one-pass kernel at the running level and at each level directly, next to
// the two kernels it replaces in a step (gate, then rectifier). Everything runs on one thread.

#include "bench_support.h"
#include "model_bench_support.h"
#include "functional/functional.h"
#include "kwantmul/cpu_type.h"
#include "tensors/cpu/element.h"
#include "tensors/cpu/highway.h"
#include "tensors/cpu/ssru_step.h"
#include "tensors/cpu/ssru_step_kernels.h"

#include <benchmark/benchmark.h>

namespace {

using namespace valtren;

void StepArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "cols"});
  for(int rows : {4, 64})
    b->Args({rows, 128});
  b->Args({64, 512});
}

struct Operands {
  bench::Tensors tensors{-4.f, 4.f};
  Tensor c, x, f, out;
  Operands(int rows, int cols)
      : c(tensors.random({rows, cols})),
        x(tensors.random({rows, cols})),
        f(tensors.random({rows, cols})),
        out(tensors.random({2 * rows, cols})) {}
};

void report(benchmark::State& state) {
  state.counters["per_elem"] = benchmark::Counter(double(state.range(0) * state.range(1)),
                                                  benchmark::Counter::kIsIterationInvariantRate
                                                      | benchmark::Counter::kInvert);
}

void BM_SSRUStep(benchmark::State& state) {
  Operands o(int(state.range(0)), int(state.range(1)));
  for(auto _ : state) {
    cpu::SSRUStep(o.out, o.c, o.x, o.f, Tensor());
    benchmark::ClobberMemory();
  }
  report(state);
  state.SetLabel(bench::levelName());
}
BENCHMARK(BM_SSRUStep)->Apply(StepArgs);

// The gate kernel and the rectifier as two calls, as the step ran before.
void BM_GateThenRectifier(benchmark::State& state) {
  using functional::_1;
  using functional::_2;
  Operands o(int(state.range(0)), int(state.range(1)));
  Tensor gate = o.tensors.random(o.c->shape()), rectified = o.tensors.random(o.c->shape());
  for(auto _ : state) {
    cpu::Highway(gate, o.c, o.x, o.f);
    cpu::Element(_1 = functional::relu(_2), rectified, gate);
    benchmark::ClobberMemory();
  }
  report(state);
  state.SetLabel(bench::levelName());
}
BENCHMARK(BM_GateThenRectifier)->Apply(StepArgs);

// Each level called directly; the label names it.
void BM_SSRUStepAtLevel(benchmark::State& state, void (*kernel)(const cpu::SSRURows&), kwantmul::CPUType needs,
                        const char* level) {
  if(kwantmul::HardwareCPUType() < needs) {
    state.SkipWithError("the processor lacks this level");
    return;
  }
  const int rows = int(state.range(0)), cols = int(state.range(1));
  Operands o(rows, cols);
  float* out = o.out->data<float>();
  const cpu::SSRURows a{o.c->data<float>(), o.x->data<float>(), o.f->data<float>(), nullptr, out,
                        out + std::size_t(rows) * cols, rows, cols};
  for(auto _ : state) {
    kernel(a);
    benchmark::ClobberMemory();
  }
  report(state);
  state.SetLabel(level);
}
BENCHMARK_CAPTURE(BM_SSRUStepAtLevel, four_lanes, cpu::SSRUStepX4, kwantmul::CPUType::Unsupported, "SSE2")
    ->Apply(StepArgs);
BENCHMARK_CAPTURE(BM_SSRUStepAtLevel, avx2, cpu::avx2::SSRUStepRows, kwantmul::CPUType::AVX2, "AVX2")
    ->Apply(StepArgs);
BENCHMARK_CAPTURE(BM_SSRUStepAtLevel, avx512, cpu::avx512::SSRUStepRows, kwantmul::CPUType::AVX512BW, "AVX-512")
    ->Apply(StepArgs);

}  // namespace
