#pragma once

// The leaves of a graph: named parameters, whose values live in their parameter store, and
// constants, whose values live in the workspace. Both are filled once by their initialiser.

#include "graph/node.h"
#include "graph/node_initializers.h"

#include <memory>
#include <string>

namespace valtren {

namespace cpu {
class PackedWeights;
}

class ConstantNode : public Node {
private:
  std::shared_ptr<inits::NodeInitializer> init_;
  bool initialized_{false};

public:
  ConstantNode(std::shared_ptr<ExpressionGraph> graph,
               const Shape& shape,
               const std::shared_ptr<inits::NodeInitializer>& init,
               Type valueType);
  ~ConstantNode() {}

  void allocate() override;
  void init() override;

  const std::string type() override { return "const"; }
  const std::string form() override { return "diamond"; }
  const std::string color() override { return "white"; }

  // Identity: a constant equals only itself.
  std::size_t hash() override { return static_cast<std::size_t>(hashing::hashValue(static_cast<const void*>(this))); }
  bool equal(Expr node) override { return this == node.get(); }

  void setRecorder(std::shared_ptr<Recorder>, std::size_t, bool) override {}
};

class ParamNode : public Node {
private:
  std::shared_ptr<inits::NodeInitializer> init_;
  bool initialized_{false};
  // One copy per layout: the tied output layer multiplies transposed, other products may not.
  std::shared_ptr<const cpu::PackedWeights> packed_[2];

public:
  ParamNode(std::shared_ptr<ExpressionGraph> graph,
            const Shape& shape,
            const std::shared_ptr<inits::NodeInitializer>& init,
            Type valueType,
            bool fixed = false);
  ~ParamNode() {}

  // Values come from the parameter store only; a parameter without one was created too late.
  void allocate() override;
  void init() override;
  // Its values are set: init() has run, or there was nothing to run.
  bool settled() const { return !init_; }

  const std::string type() override { return "param"; }
  const std::string form() override { return "hexagon"; }
  const std::string color() override { return "orangered"; }

  std::size_t hash() override { return static_cast<std::size_t>(hashing::hashValue(static_cast<const void*>(this))); }
  // Parameters are identified by their full name.
  bool equal(Expr node) override { return name() == node->name(); }

  void setRecorder(std::shared_ptr<Recorder>, std::size_t, bool) override {}

  // The values as the right operand of a float product with few rows, in the packed layout of
  // tensors/cpu/packed_weights.h: made at the first use, made again when the values have moved or
  // changed since. For inference graphs, whose parameters stay as loaded. On the graph's thread,
  // as the node's value is: the copy is held by this node until a later call replaces it.
  const cpu::PackedWeights& packedForProduct(bool transB);
};

}  // namespace valtren
