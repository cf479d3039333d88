/*
 * Implements the two leaf kinds that carry their own values, constants and parameters. Both are
 * filled at most once: init applies the initialiser to an already allocated value and then drops
 * it. A constant gets its memory through the graph on demand, whereas a parameter must have
 * received it beforehand. Parameters also keep packed copies of their weights for matrix products.
 */
#include "graph/node_operators.h"

#include "common/logging.h"
#include "graph/expression_graph.h"
#include "tensors/cpu/packed_weights.h"

#include <cstdint>

namespace valtren {

ConstantNode::ConstantNode(std::shared_ptr<ExpressionGraph> graph,
                           const Shape& shape,
                           const std::shared_ptr<inits::NodeInitializer>& init,
                           Type valueType)
    : Node(graph, shape, valueType), init_(init) {
  // Scratch tensors of converting initialisers come from the workspace.
  if(init_)
    init_->setAllocator(graph->allocator());
  setTrainable(false);
}

void ConstantNode::allocate() {
  if(!val_)
    liveGraph()->allocateForward(Expr(this));
}

void ConstantNode::init() {
  if(!initialized_ && init_) {
    init_->apply(val_);
    initialized_ = true;
  }
  // Dropping the initialiser frees whatever its closure captured, such as a host vector.
  init_.reset();
}

ParamNode::ParamNode(std::shared_ptr<ExpressionGraph> graph,
                     const Shape& shape,
                     const std::shared_ptr<inits::NodeInitializer>& init,
                     Type valueType,
                     bool fixed)
    : Node(graph, shape, valueType), init_(init) {
  if(init_)
    init_->setAllocator(graph->allocator());
  setTrainable(!fixed);
  setMemoize(graph->isInference());
}

void ParamNode::allocate() {
  ABORT_IF(!val_, "Parameters should be allocated by their graph. Parameter {} was not", name_);
}

const cpu::PackedWeights& ParamNode::packedForProduct(bool transB) {
  const std::int64_t last = shape_[-1];
  const std::int64_t rows = last == 0 ? 0 : shape_.elements() / last;
  // k and n are the operand's dimensions after any transposition: a 3 by 4 weight gives k 3, n 4
  // plain and k 4, n 3 transposed. Leading axes count as rows.
  const std::int64_t k = transB ? last : rows, n = transB ? rows : last;
  const float* values = val_->data<float>();
  // Each orientation has its own slot, so alternating products do not displace each other's
  // packing.
  auto& slot = packed_[transB ? 1 : 0];
  if(!slot || !slot->holds(values, last, transB, k, n))
    slot = cpu::packedWeights(values, last, transB, k, n);
  return *slot;
}

void ParamNode::init() {
  if(!initialized_ && init_) {
    init_->apply(val_);
    initialized_ = true;
  }
  init_.reset();
}

}  // namespace valtren
