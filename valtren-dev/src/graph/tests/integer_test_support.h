#pragma once

// Graphs for the integer product tests: an inference graph whose backend is set from a
// "gemm-precision" value, Gaussian operands, B stored prepared as a model would carry it, and a
// look at the nodes a build added, and reruns of the test program under lower processor levels.

#include "common/logging.h"
#include "common/options.h"
#include "graph/expression_graph.h"
#include "graph/integer_nodes.h"
#include "graph/node_initializers.h"
#include "kwantmul/kwantmul.h"
#include "tensors/cpu/backend.h"

#include "node_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace valtren {
namespace integertest {

using Graph = std::shared_ptr<ExpressionGraph>;

// The settings of the integer products; "dump-quantmult" stands for that option being true.
inline const std::vector<std::string>& integerSettings() {
  static const std::vector<std::string> settings = {"int16",     "int8",           "int8shift",
                                                    "int8shiftAll", "int8Alpha", "int8shiftAlpha",
                                                    "int8shiftAlphaAll", "dump-quantmult"};
  return settings;
}

inline bool is16Bit(const std::string& setting) { return setting == "int16"; }
inline bool usesAlpha(const std::string& setting) { return setting.find("Alpha") != std::string::npos; }

// An inference graph in the first model's namespace, so parameter "W" is "F0::W".
inline Graph inferenceGraph(const std::string& setting) {
  setThrowOnAbort();
  auto graph = std::make_shared<ExpressionGraph>(true);
  graph->setDevice({0, DeviceType::cpu});
  graph->setNamespace("F0");
  auto options = std::make_shared<Options>();
  bool dump = setting == "dump-quantmult";
  options->set("gemm-precision", dump ? std::string("float32") : setting, "dump-quantmult", dump);
  std::static_pointer_cast<cpu::Backend>(graph->getBackend())->setGemmPrecision(options);
  return graph;
}

inline std::vector<float> gaussian(std::size_t n, unsigned seed, float stddev = 1.f) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.f, stddev);
  std::vector<float> v(n);
  for(auto& x : v)
    x = dist(gen);
  return v;
}

inline float maxAbs(const std::vector<float>& v) {
  float m = 0.f;
  for(float x : v)
    m = std::max(m, std::fabs(x));
  return m;
}

inline Expr constant(const Graph& graph, const Shape& shape, const std::vector<float>& v) {
  return graph->constant(shape, inits::fromVector(v), Type::float32);
}

// B (K x N, row-major floats) as a stored prepared parameter of the running level, its multiplier
// behind the elements.
inline Expr preparedParam(const Graph& graph, const std::string& name, Type type, const std::vector<float>& b, int K,
                          int N, float multiplier) {
  auto init = inits::fromLambda([b, K, N, type, multiplier](Tensor t) {
    if(type == Type::kwantmul8)
      kwantmul::PrepareB8(b.data(), t->data<std::int8_t>(), multiplier, K, N);
    else
      kwantmul::PrepareB16(b.data(), t->data<std::int16_t>(), multiplier, K, N);
    std::memcpy(static_cast<std::uint8_t*>(t->data()) + t->size() * elementSize(type), &multiplier, sizeof multiplier);
  });
  return graph->param(name, {K, N}, init, type);
}

// The stored A multiplier of a model quantised with a known range of A: the alpha parameter.
inline void addAlpha(const Graph& graph, const std::string& bname, float alpha) {
  graph->param(bname + "_QuantMultA", {1}, inits::fromValue(alpha));
}

// Node type and value type, and the form of the shifted nodes: enough to tell the 8-bit from the
// 16-bit chain and the shifted from the signed product.
inline std::string describe(const Expr& node) {
  std::string d = node->type() + ":" + typeToName(node->valueType());
  if(auto* a = nodeAs<cpu::integer::PrepareANodeOp<Type::int8>>(node))
    if(a->isShifted())
      d += "+shift";
  if(auto* p = nodeAs<cpu::integer::AffineNodeOp<Type::int8>>(node))
    if(p->isShifted())
      d += "+shift";
  return d;
}

// The nodes a build added since the last forward pass, leaves left out.
inline std::vector<std::string> builtOperations(const Graph& graph) {
  std::vector<std::string> ops;
  for(auto& node : graph->nodesForward())
    if(node->type() != "param" && node->type() != "const")
      ops.push_back(describe(node));
  return ops;
}

using nodetest::values;

// The levels KWANTMUL_CPUID can cap a process to.
struct CappedLevel {
  const char* name;
  kwantmul::CPUType level;
};
inline const CappedLevel cappedLevels[] = {{"SSE2", kwantmul::CPUType::SSE2},
                                           {"SSSE3", kwantmul::CPUType::SSSE3},
                                           {"AVX2", kwantmul::CPUType::AVX2},
                                           {"AVX512BW", kwantmul::CPUType::AVX512BW}};

// Starts this test program again under the cap `level`, running only the tests `filter`
// selects; the run must pass. Its output goes to a temporary file named after `logTemplate` (a
// mkstemp template) and is shown when the run fails. A level the processor lacks is reported as
// skipped, and so is its own level, at which this process already runs.
inline void expectPassUnderCap(const CappedLevel& level, const std::string& filter, const std::string& logTemplate) {
  if(std::getenv("KWANTMUL_CPUID"))
    GTEST_SKIP() << "already running under a cap";
  if(level.level > kwantmul::HardwareCPUType())
    GTEST_SKIP() << "this processor has no " << level.name;
  if(level.level == kwantmul::HardwareCPUType())
    GTEST_SKIP() << level.name << " is this processor's own level, which the uncapped run covers";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::vector<char> log(logTemplate.begin(), logTemplate.end());
  log.push_back('\0');
  int fd = mkstemp(log.data());
  ASSERT_GE(fd, 0);
  close(fd);
  std::string command = std::string("KWANTMUL_CPUID=") + level.name + " '" + self + "' --gtest_filter='" + filter +
                        "' >'" + log.data() + "' 2>&1";
  int status = std::system(command.c_str());
  std::ifstream in(log.data());
  std::stringstream output;
  output << in.rdbuf();
  std::remove(log.data());
  EXPECT_EQ(status, 0) << "under KWANTMUL_CPUID=" << level.name << ":\n" << output.str();
}

inline std::string cappedLevelName(const ::testing::TestParamInfo<CappedLevel>& info) { return info.param.name; }

}  // namespace integertest
}  // namespace valtren
