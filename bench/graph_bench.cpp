// Graph overhead per node: building, adding (memo lookup, listing) and running small element-wise
// nodes, next to calling the same kernel directly on tensors that already exist.

#include "functional/functional.h"
#include "graph/expression_graph.h"
#include "graph/node_operators_binary.h"
#include "tensors/cpu/backend.h"
#include "tensors/cpu/element.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace valtren;

namespace {

constexpr int kChain = 64;

std::shared_ptr<ExpressionGraph> inferenceGraph() {
  auto graph = std::make_shared<ExpressionGraph>(true);
  graph->setDevice({0, DeviceType::cpu});
  graph->reserveWorkspaceMB(128);
  return graph;
}

// Chain of kChain sums x_{i+1} = x_i + b, each into a tensor of its own, on plain tensors.
void BM_KernelDirect(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto backend = cpu::makeBackend({0, DeviceType::cpu}, 1);
  TensorAllocator memory(backend);
  std::vector<Tensor> xs(kChain + 1);
  for(auto& t : xs)
    memory.allocate(t, {1, n});
  Tensor b;
  memory.allocate(b, {1, n});
  xs[0]->set(1.f);
  b->set(0.5f);
  using namespace functional;
  for(auto _ : state) {
    for(int i = 0; i < kChain; ++i)
      cpu::Element(_1 = _2 + _3, xs[i + 1], xs[i], b);
    benchmark::DoNotOptimize(xs[kChain]->data());
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}

Expr buildChain(const std::shared_ptr<ExpressionGraph>& graph, int n) {
  auto b = graph->param("b", {1, n}, inits::fromValue(0.5f));
  Expr x = graph->constant({1, n}, inits::fromValue(1.f));
  for(int i = 0; i < kChain; ++i)
    x = graph->add(Expr(new PlusNodeOp(x, b)));
  return x;
}

// Node construction and add only: the bookkeeping a model step pays before any arithmetic.
void BM_GraphBuild(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto graph = inferenceGraph();
  buildChain(graph, n);
  graph->forward();
  graph->clear();
  for(auto _ : state) {
    auto x = buildChain(graph, n);
    benchmark::DoNotOptimize(x.get());
    x = nullptr;
    graph->clear();
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}

// Build, run and clear, as a decoding step does.
void BM_GraphBuildForward(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto graph = inferenceGraph();
  buildChain(graph, n);
  graph->forward();
  graph->clear();
  for(auto _ : state) {
    auto x = buildChain(graph, n);
    graph->forward();
    benchmark::DoNotOptimize(x->val()->data());
    x = nullptr;
    graph->clear();
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}

// Memo hits: rebuilding nodes over parameters only returns the stored nodes.
void BM_GraphMemoisedRebuild(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto graph = inferenceGraph();
  auto build = [&]() {
    Expr x = graph->param("a", {1, n}, inits::fromValue(1.f));
    auto b = graph->param("b", {1, n}, inits::fromValue(0.5f));
    for(int i = 0; i < kChain; ++i)
      x = graph->add(Expr(new PlusNodeOp(x, b)));
    return x;
  };
  build();
  graph->forward();
  graph->clear();
  for(auto _ : state) {
    auto x = build();
    graph->forward();
    benchmark::DoNotOptimize(x->val()->data());
    x = nullptr;
    graph->clear();
  }
  state.SetItemsProcessed(state.iterations() * kChain);
}

}  // namespace

BENCHMARK(BM_KernelDirect)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_GraphBuild)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_GraphBuildForward)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_GraphMemoisedRebuild)->Arg(16)->Arg(256);
