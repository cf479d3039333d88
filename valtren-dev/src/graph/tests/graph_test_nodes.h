#pragma once

// Small operation nodes for exercising the graph machinery without the real operators: they
// compute with plain loops and count how often they run.

#include "common/logging.h"
#include "graph/expression_graph.h"
#include "graph/node.h"

#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace testing {

inline std::shared_ptr<ExpressionGraph> newGraph(bool inference) {
  setThrowOnAbort();
  auto graph = std::make_shared<ExpressionGraph>(inference);
  graph->setDevice({0, DeviceType::cpu});
  return graph;
}

// Sum of all children, element by element; children share one shape.
class SumOp : public NaryNodeOp {
public:
  static inline int runs = 0;
  static inline int alive = 0;

  SumOp(const std::vector<Expr>& nodes) : NaryNodeOp(nodes) { ++alive; }
  ~SumOp() { --alive; }

  NodeOps forwardOps() override {
    return {[this]() {
      ++runs;
      float* out = val()->data<float>();
      for(std::size_t i = 0; i < val()->size(); ++i) {
        out[i] = 0.f;
        for(auto& c : children())
          out[i] += c->val()->data<float>()[i];
      }
    }};
  }
  // Entry i adds the node's gradient into child i's.
  NodeOps backwardOps() override {
    NodeOps ops;
    for(std::size_t i = 0; i < children().size(); ++i)
      ops.push_back([this, i]() {
        auto g = child(i)->grad();
        for(std::size_t k = 0; k < g->size(); ++k)
          g->data<float>()[k] += grad()->data<float>()[k];
      });
    return ops;
  }

  const std::string type() override { return "test_sum"; }
};

// x * factor; the factor is a member that hash and equality must see.
class ScaleOp : public UnaryNodeOp {
  float factor_;

public:
  ScaleOp(Expr a, float factor) : UnaryNodeOp(a), factor_(factor) {}

  NodeOps forwardOps() override {
    return {[this]() {
      for(std::size_t i = 0; i < val()->size(); ++i)
        val()->data<float>()[i] = child(0)->val()->data<float>()[i] * factor_;
    }};
  }
  const std::string type() override { return "test_scale"; }

  std::size_t hash() override {
    if(!hashCache_) {
      std::size_t h = NaryNodeOp::hash();
      hashing::hashCombine(h, factor_);
      hashCache_ = h;
    }
    return hashCache_;
  }
  bool equal(Expr node) override {
    if(!NaryNodeOp::equal(node))
      return false;
    auto* other = nodeAs<ScaleOp>(node);
    return other && other->factor_ == factor_;
  }
};

// A scale whose hash ignores the factor: two of them over one child collide without being equal.
class CollidingScaleOp : public ScaleOp {
public:
  using ScaleOp::ScaleOp;
  std::size_t hash() override { return 42; }
};

}  // namespace testing
}  // namespace valtren
