/*
 * Runs whole blocks of a decoder step as single graph nodes: attention over stored keys and
 * values, a projected step appended to a history, and a two-layer filter. Each node reads its
 * children by enum position, computes its intermediates in a RunScratch that lives for one run,
 * and writes the result into its own value. Attention and filter end in a layer normalisation of
 * the projection plus the untouched input. BlockNodeOp holds what they share: float32 values,
 * inference graphs only, and a closure list that leads back to runForward. The hash and equal
 * overrides add each node's own settings to the comparison of the base class.
 */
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
#include "tensors/memory_block.h"

#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace valtren {

namespace {

// Positions in the children lists, so callers must pass the children in this order. The mask comes
// last because it may be left out: nine children mean no mask, ten mean one.
enum Attention { kX, kWq, kBq, kKeys, kValues, kWo, kBo, kGamma, kBeta, kMask };
enum Filter { kFilterX, kW1, kB1, kW2, kB2, kFilterGamma, kFilterBeta };
enum Append { kHistory, kRows, kStep, kW, kB };

// The rows of A times a parameter by its packed copy, as the affine node computes them.
void affineRows(const float* a, int rows, int width, const Expr& weights, const Tensor& bias, float* c, int n, bool relu) {
  // The cast is unchecked, so the weights child has to be a parameter node itself, not an
  // expression over one.
  const cpu::PackedWeights& packed = static_cast<ParamNode*>(weights.get())->packedForProduct(false);
  cpu::packedProd(rows, 1.f, a, width, packed, bias->data<float>(), c, n, relu);
}

// Intermediates of one run. A decoder step's few kilobytes stay in memory this thread keeps for
// them, as the workspace's allocator costs more than a block's small kernels; larger ones (an
// encoder over a batch) come from the workspace, so no thread holds on to them. Runs do not nest,
// and the tensors go with the run (dropping a tensor's memory record never frees the bytes).
class RunScratch {
public:
  // The padded sizes are summed before anything is handed out, because the choice between thread
  // memory and workspace is made once for all shapes together.
  RunScratch(ExpressionGraph& graph, std::initializer_list<Shape> shapes) : graph_(graph) {
    std::size_t bytes = 0;
    for(const Shape& shape : shapes)
      bytes += aligned(static_cast<std::size_t>(shape.elements()) * sizeof(float));
    // For a filter of width 512 and inner width 2048, 3 rows take 24576 + 6144 bytes and stay in
    // the thread's memory; 32 rows take 262144 + 65536 and go to the workspace.
    if(bytes > kKeptBytes) {
      fromWorkspace_ = true;
      for(const Shape& shape : shapes) {
        Tensor t;
        graph.getTensorAllocator()->allocate(t, shape);
        tensors_.push_back(t);
      }
      return;
    }
    Memory& memory = threadMemory();
    // True only on a thread's first use that needs bytes: the full kKeptBytes are taken at once,
    // so the block never has to grow or move later.
    if(memory.bytes < bytes) {
      std::free(memory.data);
      memory.data = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, kKeptBytes));
      ABORT_IF(!memory.data, "Out of memory for a block's intermediates");
      memory.bytes = kKeptBytes;
    }
    auto backend = graph.getBackend();
    std::uint8_t* at = memory.data;
    for(const Shape& shape : shapes) {
      const std::size_t size = static_cast<std::size_t>(shape.elements()) * sizeof(float);
      tensors_.push_back(
          Tensor(new TensorBase(IntrusivePtr<MemoryBlock>(new MemoryBlock(at, size)), shape, Type::float32, backend)));
      at += aligned(size);
    }
  }
  // Only workspace tensors are handed back. The thread's bytes stay for the next run, which
  // overwrites them from the start.
  ~RunScratch() {
    if(fromWorkspace_)
      for(const Tensor& t : tensors_)
        graph_.free(t);
  }
  // A copy would hand the same workspace tensors back twice.
  RunScratch(const RunScratch&) = delete;
  RunScratch& operator=(const RunScratch&) = delete;

  const Tensor& operator[](std::size_t i) const { return tensors_[i]; }

private:
  // The workspace's alignment.
  static constexpr std::size_t kAlignment = 256;
  // Must stay a multiple of kAlignment, as std::aligned_alloc is given both.
  static constexpr std::size_t kKeptBytes = 256 * 1024;
  struct Memory {
    std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    ~Memory() { std::free(data); }
  };
  static Memory& threadMemory() {
    thread_local Memory memory;
    return memory;
  }
  // Rounds up to the next multiple of 256, so each tensor starts aligned: 896 bytes become 1024,
  // while 1024 stay 1024.
  static std::size_t aligned(std::size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

  ExpressionGraph& graph_;
  bool fromWorkspace_ = false;
  SmallHandleList<Tensor> tensors_;
};

}  // namespace

BlockNodeOp::BlockNodeOp(const ExprList& children, Shape shape, const char* what)
    : NaryNodeOp(children, std::move(shape), Type::float32), what_(what) {
  ABORT_IF(!liveGraph()->isInference(), "{} has no gradient", what_);
}

NodeOps BlockNodeOp::forwardOps() {
  return {[this]() { runForward(); }};
}

// The abort sits inside the closure, so asking for the list is harmless and only running it stops
// the program.
NodeOps BlockNodeOp::backwardOps() {
  return {[this]() { ABORT("{} has no gradient", what_); }};
}

AttentionStepNodeOp::AttentionStepNodeOp(const ExprList& children,
                                         int heads,
                                         float scale,
                                         float eps,
                                         const std::vector<std::uint32_t>* keyRows)
    : BlockNodeOp(children, children[kX]->shape(), "An attention block in one node"),
      heads_(heads),
      scale_(scale),
      eps_(eps) {
  const Shape& keys = child(kKeys)->shape();
  // runForward divides the width by the heads and uses one list of picked matrices for keys and
  // values alike, hence equal shapes and at least one head. With 8 heads and width 512 the keys'
  // last axis must be 64.
  ABORT_IF(keys.size() != 4 || child(kValues)->shape() != keys || heads < 1 || shape()[-1] != heads * keys[-1],
           "An attention block of {} heads over {} cannot take keys {} and values {}", heads, shape(), keys,
           child(kValues)->shape());
  // The flag keeps an empty list apart from no list at all. The matrices are worked out here once
  // and reused by every run.
  if(keyRows) {
    picksRows_ = true;
    rows_ = *keyRows;
    bMatrices_ = nodekernels::pickedMatrices(rows_, keys);
  }
}

void AttentionStepNodeOp::runForward() {
  ExpressionGraph& graph = *liveGraph();
  const Tensor& x = child(kX)->val();
  const int width = shape()[-1], rows = static_cast<int>(shape().elements()) / width, depth = width / heads_;
  const int positions = child(kKeys)->shape()[-2];
  // Each row holds a single query position, so splitting heads needs no transposition: the 512
  // floats the projection writes for a row are already 8 heads of 64 in q, and context is read
  // back as plain rows the same way.
  const RunScratch scratch(
      graph, {{rows, heads_, 1, depth}, {rows, heads_, 1, positions}, {rows, heads_, 1, depth}, shape()});
  const Tensor &q = scratch[0], &scores = scratch[1], &context = scratch[2], &projected = scratch[3];
  const std::vector<std::int64_t>* picked = picksRows_ ? &bMatrices_ : nullptr;
  affineRows(x->data<float>(), rows, width, child(kWq), child(kBq)->val(), q->data<float>(), width, false);
  // The scale goes in with the product, before the mask is added, so the mask itself is not
  // scaled.
  cpu::ProdBatched(scores, nullptr, q, child(kKeys)->val(), false, true, 0.f, scale_, picked);
  if(children_.size() > kMask)
    nodekernels::plus(scores, scores, child(kMask)->val());
  cpu::Softmax(scores, scores);
  cpu::ProdBatched(context, nullptr, scores, child(kValues)->val(), false, false, 0.f, 1.f, picked);
  affineRows(context->data<float>(), rows, width, child(kWo), child(kBo)->val(), projected->data<float>(), width,
             false);
  // x is read again here as the residual, so the steps above must leave it unchanged.
  cpu::LayerNormalizationOfSum(val(), projected, x, child(kGamma)->val(), child(kBeta)->val(), eps_);
}

std::size_t AttentionStepNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, heads_);
  hashing::hashCombine(h, scale_);
  hashing::hashCombine(h, eps_);
  // The flag picksRows_ is not hashed, so an empty list and no list share a hash; equal tells them
  // apart.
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
// A history of {4, 8, 5, 64} with 3 listed rows gives {3, 8, 6, 64}. Works on the raw list because
// it runs before the base class is built.
Shape appendedShape(const ExprList& children) {
  Shape shape = children[kHistory]->shape();
  shape.set(0, static_cast<int>(children[kRows]->shape().elements()));
  shape.set(2, shape[2] + 1);
  return shape;
}
}  // namespace

AppendProjectedNodeOp::AppendProjectedNodeOp(const ExprList& children, int heads)
    : BlockNodeOp(children, appendedShape(children), "A projected step appended in one node"), heads_(heads) {}

void AppendProjectedNodeOp::runForward() {
  ExpressionGraph& graph = *liveGraph();
  const Tensor& x = child(kStep)->val();
  const int width = x->shape()[-1], rows = static_cast<int>(x->shape().elements()) / width;
  // The projected step takes the history's layout with one position on axis 2, ready to be
  // appended; its rows must match the row list in number, as both make up axis 0 of the value.
  const RunScratch scratch(graph, {{rows, heads_, 1, width / heads_}});
  affineRows(x->data<float>(), rows, width, child(kW), child(kB)->val(), scratch[0]->data<float>(), width, false);
  cpu::RowsAppend(val(), child(kHistory)->val(), child(kRows)->val(), scratch[0]);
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
    : BlockNodeOp(children, children[kFilterX]->shape(), "A filter block in one node"), eps_(eps) {}

void FilterStepNodeOp::runForward() {
  ExpressionGraph& graph = *liveGraph();
  const Tensor& x = child(kFilterX)->val();
  const int width = shape()[-1], rows = static_cast<int>(shape().elements()) / width;
  const int inner = child(kW1)->shape()[-1];
  const RunScratch scratch(graph, {{rows, inner}, shape()});
  const Tensor &hidden = scratch[0], &projected = scratch[1];
  // Only this first product applies the ReLU; the second brings the rows back to the width of x,
  // which the sum needs.
  affineRows(x->data<float>(), rows, width, child(kW1), child(kB1)->val(), hidden->data<float>(), inner, true);
  affineRows(hidden->data<float>(), rows, inner, child(kW2), child(kB2)->val(), projected->data<float>(), width,
             false);
  cpu::LayerNormalizationOfSum(val(), projected, x, child(kFilterGamma)->val(), child(kFilterBeta)->val(), eps_);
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
