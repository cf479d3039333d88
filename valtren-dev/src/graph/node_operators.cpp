#include "graph/node_operators.h"

#include "common/logging.h"
#include "graph/expression_graph.h"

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
    graph()->allocateForward(Expr(this));
}

void ConstantNode::init() {
  if(!initialized_ && init_) {
    init_->apply(val_);
    initialized_ = true;
  }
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

void ParamNode::init() {
  if(!initialized_ && init_) {
    init_->apply(val_);
    initialized_ = true;
  }
  init_.reset();
}

}  // namespace valtren
