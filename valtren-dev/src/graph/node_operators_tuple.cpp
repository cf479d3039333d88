/*
 * Runs top-k once and yields two tensors, the chosen values and their uint32 positions, with a
 * view node through which the graph reads the positions. The positions are allocated and freed
 * together with the value, so the view has something to show only between those two calls. The
 * view keeps a reference to its origin, so the tensor's owner lives as long as the view.
 */
#include "graph/node_operators_tuple.h"

#include "common/logging.h"
#include "graph/expression_graph.h"
#include "tensors/tensor_operators.h"

#include <cstdint>

namespace valtren {

TupleViewNodeOp::TupleViewNodeOp(Expr origin, Shape shape, Type type)
    : UnaryNodeOp(origin, shape, type), viewedChild_(origin) {
  setTrainable(false);
  freeAllowed_ = false;
}

TupleViewNodeOp::~TupleViewNodeOp() {}

Tensor& TupleViewNodeOp::val() {
  auto tuple = dynamic_cast<TupleNode*>(viewedChild_.get());
  ABORT_IF(!tuple, "Could not convert to tuple?");
  return tuple->tupleValue();
}

Tensor& TupleViewNodeOp::grad() { ABORT("There should be no gradients for tuple values"); }

TopKNodeOp::TopKNodeOp(Expr a, int k, int axis, bool descending)
    : UnaryNodeOp(a, newShape(a, k, axis)), k_(k), axis_(a->shape().axis(axis)), descending_(descending) {}

// The tuple value goes back to the workspace with the node, as the value does.
TopKNodeOp::~TopKNodeOp() { freeTupleValue(); }

// The child's shape with one axis cut to k, shared by values and positions: {2, 5} with k = 3 on
// axis 1 gives {2, 3}.
Shape TopKNodeOp::newShape(Expr a, int k, int axis) {
  Shape shape = a->shape();
  shape.dim(axis) = k;
  return shape;
}

void TopKNodeOp::allocateTupleValue() {
  auto g = graph();
  if(g)
    g->getTensorAllocator()->allocate(tupleVal_, shape(), Type::uint32);
}

void TopKNodeOp::freeTupleValue() {
  auto g = graph();
  // The pointer is cleared after the release, so the destructor does nothing more when free() has
  // already run.
  if(g && tupleVal_) {
    g->free(tupleVal_);
    tupleVal_ = nullptr;
  }
}

Expr TopKNodeOp::tupleView() {
  Expr view(new TupleViewNodeOp(Expr(this), shape(), Type::uint32));
  return graph()->add(view);
}

void TopKNodeOp::allocate() {
  UnaryNodeOp::allocate();
  allocateTupleValue();
}

void TopKNodeOp::free() {
  UnaryNodeOp::free();
  freeTupleValue();
}

void TopKNodeOp::forward() {
  TopK(val(), tupleVal_, graph()->allocator(), child(0)->val(), k_, axis_, descending_);
}

// The positions from the forward pass send gradients back to where the values came from, so they
// must still be held here.
void TopKNodeOp::backward() { GatherGrad(child(0)->grad(), grad(), tupleVal_, axis_); }

std::size_t TopKNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    hashing::hashCombine(h, static_cast<std::int32_t>(k_));
    hashing::hashCombine(h, static_cast<std::int32_t>(axis_));
    hashing::hashCombine(h, descending_);
    hashCache_ = h;
  }
  return hashCache_;
}

bool TopKNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<TopKNodeOp>(node);
  return other && k_ == other->k_ && axis_ == other->axis_ && descending_ == other->descending_;
}

}  // namespace valtren
