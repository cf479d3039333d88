#pragma once

// Graphs, leaves and checks shared by the layer tests.

#include "common/logging.h"
#include "common/options.h"
#include "data/factored_vocab.h"
#include "graph/expression_graph.h"
#include "graph/node_initializers.h"
#include "tensors/cpu/backend.h"

#include "graph/tests/integer_test_support.h"
#include "graph/tests/node_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace layertest {

using Graph = std::shared_ptr<ExpressionGraph>;

inline Graph newGraph(bool inference, const std::string& precision = "float32") {
  setThrowOnAbort();
  auto graph = std::make_shared<ExpressionGraph>(inference);
  graph->setDevice({0, DeviceType::cpu});
  auto options = std::make_shared<Options>();
  options->set("gemm-precision", precision, "dump-quantmult", false);
  std::static_pointer_cast<cpu::Backend>(graph->getBackend())->setGemmPrecision(options);
  return graph;
}

inline std::shared_ptr<Options> options(const std::string& yaml) {
  auto o = std::make_shared<Options>();
  o->parse(yaml);
  return o;
}

using integertest::constant;
using integertest::gaussian;

// A parameter with given contents, as a loaded model would supply it.
inline Expr param(const Graph& graph, const std::string& name, const Shape& shape, const std::vector<float>& v) {
  return graph->param(name, shape, inits::fromVector(v));
}

using nodetest::values;

// Name -> shape of every float32 parameter of the graph.
inline std::map<std::string, Shape> parameterShapes(const Graph& graph) {
  std::map<std::string, Shape> shapes;
  for(auto& kv : graph->params()->getMap())
    shapes[kv.first] = kv.second->shape();
  return shapes;
}

inline std::size_t countNodes(const Graph& graph, const std::string& type) {
  std::size_t n = 0;
  for(auto& node : graph->nodesForward())
    if(node->type() == type)
      ++n;
  return n;
}

using nodetest::expectAbort;

inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for(std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

// y = x * W (+ b) for row-major x {rows, k} and W {k, n} (or {n, k} with transW).
inline std::vector<float> matmul(const std::vector<float>& x, const std::vector<float>& w, int rows, int k, int n,
                                 bool transW = false, const std::vector<float>& b = {}) {
  std::vector<float> y(static_cast<std::size_t>(rows) * n, 0.f);
  for(int r = 0; r < rows; ++r)
    for(int j = 0; j < n; ++j) {
      double s = b.empty() ? 0.0 : b[j];
      for(int i = 0; i < k; ++i)
        s += double(x[r * k + i]) * (transW ? w[j * k + i] : w[i * n + j]);
      y[r * n + j] = static_cast<float>(s);
    }
  return y;
}

// Units in order: lemmas the 0, dog 1, </s> 2, <unk> 3, then |ci 4, |cn 5, |wb 6, |wbn 7. Groups
// are lemmas [0, 4), casing [4, 6) and word boundary [6, 8); "the" has both groups, "dog" casing
// only, </s> and <unk> neither.
inline const std::string& factoredVocabPath() {
  static const std::string path = std::string(QUILLMERE_TEST_DATA_DIR) + "/factored.fsv";
  return path;
}

inline std::shared_ptr<FactoredVocab> factoredVocab() { return FactoredVocab::createAndLoad(factoredVocabPath()); }

inline Words factoredWords(const std::vector<std::string>& names) {
  auto vocab = factoredVocab();
  Words words;
  for(const auto& name : names)
    words.push_back(vocab->lookupWord(name));
  return words;
}

// A file in the system's temporary folder, removed with the object.
class TempFile {
  std::string path_;

public:
  explicit TempFile(const std::string& contents, const std::string& suffix = ".txt") {
    char name[] = "/tmp/layers_test_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    std::remove(name);
    path_ = std::string(name) + suffix;
    std::ofstream(path_) << contents;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
};

}  // namespace layertest
}  // namespace valtren
