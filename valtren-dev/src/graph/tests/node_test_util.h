#pragma once

// Building blocks of the operation-node tests: leaves with given contents, reading values back,
// and checking the exact text of an abort.

#include "common/logging.h"
#include "graph/expression_graph.h"
#include "graph/node_initializers.h"

#include "graph_test_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace valtren {
namespace nodetest {

using Graph = std::shared_ptr<ExpressionGraph>;

inline Graph training() { return testing::newGraph(false); }

// A float32 leaf; a trainable one takes part in backward like a parameter.
inline Expr floats(const Graph& graph, const Shape& shape, const std::vector<float>& v, bool trainable = false) {
  Expr e = graph->constant(shape, inits::fromVector(v), Type::float32);
  e->setTrainable(trainable);
  return e;
}

// A node built by hand, added to its graph.
inline Expr add(const Graph& graph, Chainable<Tensor>* node) { return graph->add(Expr(node)); }

inline Expr indices(const Graph& graph, const Shape& shape, const std::vector<std::uint32_t>& v) {
  return graph->constant(shape, inits::fromVector(v), Type::uint32);
}

inline std::vector<float> values(const Tensor& t) {
  std::vector<float> v;
  t->get(v);
  return v;
}
inline std::vector<float> values(const Expr& e) { return values(e->val()); }
inline std::vector<float> grads(const Expr& e) { return values(e->grad()); }

inline std::vector<float> uniform(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for(auto& x : v)
    x = dist(gen);
  return v;
}

// Runs f, which must abort with exactly `message`.
inline void expectAbort(const std::function<void()>& f, const std::string& message) {
  setThrowOnAbort();
  try {
    f();
    ADD_FAILURE() << "no abort, expected: " << message;
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Element-wise comparison with a tolerance; NaN only matches NaN.
inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for(std::size_t i = 0; i < actual.size(); ++i) {
    if(std::isnan(expected[i]))
      EXPECT_TRUE(std::isnan(actual[i])) << "at " << i << ": " << actual[i];
    else
      EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
  }
}

}  // namespace nodetest
}  // namespace valtren
