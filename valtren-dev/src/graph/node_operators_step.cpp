#include "graph/node_operators_step.h"

#include "common/logging.h"
#include "graph/expression_graph.h"
#include "graph/node_kernels.h"
#include "graph/node_operators.h"
#include "tensors/cpu/layer_norm.h"
#include "tensors/cpu/packed_weights.h"
#include "tensors/cpu/prod.h"
#include "tensors/cpu/rows_append.h"
#include "tensors/cpu/softmax.h"

#include <utility>

namespace valtren {

namespace {

enum Attention { kX, kWq, kBq, kKeys, kValues, kWo, kBo, kGamma, kBeta, kMask };
enum Filter { kFilterX, kW1, kB1, kW2, kB2, kFilterGamma, kFilterBeta };
enum Append { kHistory, kRows, kStep, kW, kB };

// The rows of A times a parameter by its packed copy, as the affine node computes them.
void affineRows(const float* a, int rows, int width, const Expr& weights, const Tensor& bias, float* c, int n, bool relu) {
  const cpu::PackedWeights& packed = static_cast<ParamNode*>(weights.get())->packedForProduct(false);
  cpu::packedProd(rows, 1.f, a, width, packed, bias->data<float>(), c, n, relu);
}

// A workspace tensor for the length of one run.
struct Scratch {
  ExpressionGraph& graph;
  Tensor tensor;
  Scratch(ExpressionGraph& g, const Shape& shape) : graph(g) { g.getTensorAllocator()->allocate(tensor, shape); }
  ~Scratch() { graph.free(tensor); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

AttentionStepNodeOp::AttentionStepNodeOp(const ExprList& children,
                                         int heads,
                                         float scale,
                                         float eps,
                                         const std::vector<std::uint32_t>* keyRows)
    : NaryNodeOp(children, children[kX]->shape(), Type::float32), heads_(heads), scale_(scale), eps_(eps) {
  ABORT_IF(!liveGraph()->isInference(), "An attention block in one node has no gradient");
  if(keyRows) {
    picksRows_ = true;
    rows_ = *keyRows;
    const Shape& keys = child(kKeys)->shape();
    const std::int64_t entries = keys[-4], blocks = entries == 0 ? 0 : keys.elements() / (keys[-1] * keys[-2]) / entries;
    bMatrices_.reserve(rows_.size() * static_cast<std::size_t>(blocks));
    for(std::uint32_t row : rows_) {
      ABORT_IF(static_cast<std::int64_t>(row) >= entries, "Row {} is not among the {} of {}", row, entries, keys);
      for(std::int64_t h = 0; h < blocks; ++h)
        bMatrices_.push_back(static_cast<std::int64_t>(row) * blocks + h);
    }
  }
}

void AttentionStepNodeOp::runForward() {
  ExpressionGraph& graph = *liveGraph();
  const Tensor& x = child(kX)->val();
  const int width = shape()[-1], rows = static_cast<int>(shape().elements()) / width, depth = width / heads_;
  const int positions = child(kKeys)->shape()[-2];
  Scratch q(graph, {rows, heads_, 1, depth}), scores(graph, {rows, heads_, 1, positions}),
      context(graph, {rows, heads_, 1, depth}), projected(graph, shape());
  const std::vector<std::int64_t>* picked = picksRows_ ? &bMatrices_ : nullptr;
  affineRows(x->data<float>(), rows, width, child(kWq), child(kBq)->val(), q.tensor->data<float>(), width, false);
  cpu::ProdBatched(scores.tensor, nullptr, q.tensor, child(kKeys)->val(), false, true, 0.f, scale_, picked);
  if(children_.size() > kMask)
    nodekernels::plus(scores.tensor, scores.tensor, child(kMask)->val());
  cpu::Softmax(scores.tensor, scores.tensor);
  cpu::ProdBatched(context.tensor, nullptr, scores.tensor, child(kValues)->val(), false, false, 0.f, 1.f, picked);
  affineRows(context.tensor->data<float>(), rows, width, child(kWo), child(kBo)->val(),
             projected.tensor->data<float>(), width, false);
  cpu::LayerNormalizationOfSum(val(), projected.tensor, x, child(kGamma)->val(), child(kBeta)->val(), eps_);
}

NodeOps AttentionStepNodeOp::forwardOps() {
  return {[this]() { runForward(); }};
}

NodeOps AttentionStepNodeOp::backwardOps() {
  return {[]() { ABORT("An attention block in one node has no gradient"); }};
}

std::size_t AttentionStepNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, heads_);
  hashing::hashCombine(h, scale_);
  hashing::hashCombine(h, eps_);
  for(std::uint32_t row : rows_)
    hashing::hashCombine(h, row);
  return h;
}

bool AttentionStepNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<AttentionStepNodeOp>(node);
  return other && heads_ == other->heads_ && scale_ == other->scale_ && eps_ == other->eps_
         && picksRows_ == other->picksRows_ && rows_ == other->rows_;
}

namespace {
Shape appendedShape(const ExprList& children) {
  Shape shape = children[kHistory]->shape();
  shape.set(0, static_cast<int>(children[kRows]->shape().elements()));
  shape.set(2, shape[2] + 1);
  return shape;
}
}  // namespace

AppendProjectedNodeOp::AppendProjectedNodeOp(const ExprList& children, int heads)
    : NaryNodeOp(children, appendedShape(children), Type::float32), heads_(heads) {
  ABORT_IF(!liveGraph()->isInference(), "A projected step appended in one node has no gradient");
}

void AppendProjectedNodeOp::runForward() {
  ExpressionGraph& graph = *liveGraph();
  const Tensor& x = child(kStep)->val();
  const int width = x->shape()[-1], rows = static_cast<int>(x->shape().elements()) / width;
  Scratch step(graph, {rows, heads_, 1, width / heads_});
  affineRows(x->data<float>(), rows, width, child(kW), child(kB)->val(), step.tensor->data<float>(), width, false);
  cpu::RowsAppend(val(), child(kHistory)->val(), child(kRows)->val(), step.tensor);
}

NodeOps AppendProjectedNodeOp::forwardOps() {
  return {[this]() { runForward(); }};
}

NodeOps AppendProjectedNodeOp::backwardOps() {
  return {[]() { ABORT("A projected step appended in one node has no gradient"); }};
}

std::size_t AppendProjectedNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, heads_);
  return h;
}

bool AppendProjectedNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<AppendProjectedNodeOp>(node);
  return other && heads_ == other->heads_;
}

FilterStepNodeOp::FilterStepNodeOp(const ExprList& children, float eps)
    : NaryNodeOp(children, children[kFilterX]->shape(), Type::float32), eps_(eps) {
  ABORT_IF(!liveGraph()->isInference(), "A filter block in one node has no gradient");
}

void FilterStepNodeOp::runForward() {
  ExpressionGraph& graph = *liveGraph();
  const Tensor& x = child(kFilterX)->val();
  const int width = shape()[-1], rows = static_cast<int>(shape().elements()) / width;
  const int inner = child(kW1)->shape()[-1];
  Scratch hidden(graph, {rows, inner}), projected(graph, shape());
  affineRows(x->data<float>(), rows, width, child(kW1), child(kB1)->val(), hidden.tensor->data<float>(), inner, true);
  affineRows(hidden.tensor->data<float>(), rows, inner, child(kW2), child(kB2)->val(),
             projected.tensor->data<float>(), width, false);
  cpu::LayerNormalizationOfSum(val(), projected.tensor, x, child(kFilterGamma)->val(), child(kFilterBeta)->val(),
                               eps_);
}

NodeOps FilterStepNodeOp::forwardOps() {
  return {[this]() { runForward(); }};
}

NodeOps FilterStepNodeOp::backwardOps() {
  return {[]() { ABORT("A filter block in one node has no gradient"); }};
}

std::size_t FilterStepNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, eps_);
  return h;
}

bool FilterStepNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<FilterStepNodeOp>(node);
  return other && eps_ == other->eps_;
}

}  // namespace valtren
