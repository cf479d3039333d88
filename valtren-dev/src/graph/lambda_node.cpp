/*
 * Lets a caller's function act as a graph node's forward step, and tells such nodes apart by the
 * addresses of their function objects.
 */
#include "graph/lambda_node.h"

#include "common/logging.h"

namespace valtren {

LambdaNodeOp::LambdaNodeOp(const std::vector<Expr>& inputs, Shape shape, Type type, LambdaNodeFunctor forward)
    : NaryNodeOp(inputs, shape, type), forward_(new LambdaNodeFunctor(std::move(forward))) {
  // What the function computes is opaque: no gradient flows through it.
  setTrainable(false);
}

// The backward function goes before the forward one.
LambdaNodeOp::~LambdaNodeOp() {
  backward_.reset();
  forward_.reset();
}

// Replaces Node::forward() entirely, so the recorder calls made there do not run for this node.
void LambdaNodeOp::forward() { (*forward_)(Expr(this), children_.toVector()); }

void LambdaNodeOp::backward() {
  ABORT_IF(!backward_, "No backward lambda given?");
  (*backward_)(Expr(this), children_.toVector());
}

std::size_t LambdaNodeOp::hash() {
  std::uint64_t h = NaryNodeOp::hash();
  // Two std::function objects cannot be compared with each other, so their addresses enter the
  // hash, matching what equal() tests.
  h = hashing::combine(h, hashing::hashValue(static_cast<const void*>(forward_.get())));
  h = hashing::combine(h, hashing::hashValue(static_cast<const void*>(backward_.get())));
  return static_cast<std::size_t>(h);
}

bool LambdaNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  // The base check compares only the type name, hence the null test after the cast.
  auto* other = nodeAs<LambdaNodeOp>(node);
  return other != nullptr && forward_.get() == other->forward_.get() && backward_.get() == other->backward_.get();
}

}  // namespace valtren
