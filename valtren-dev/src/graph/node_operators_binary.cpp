/*
 * Implements graph nodes with several operands: dense, batched and sparse matrix products,
 * selection by index, element-wise arithmetic and comparison, cross-entropy, concatenation and
 * normalisation. Constructors check the operands and derive the output shape; the kernels run
 * later. Forward code reads the children's values and writes the node's own, while backward code
 * turns the node's gradient into gradients of the children. The closures capture the node and look
 * tensors up when they run, so listing them needs no values yet. Hash and equality overrides add
 * settings such as transposition or axis, so that nodes differing in these stay apart.
 */
#include "graph/node_operators_binary.h"

#include "common/logging.h"
#include "functional/functional.h"
#include "graph/expression_graph.h"
#include "graph/node_kernels.h"
#include "graph/node_operators.h"
#include "tensors/cpu/add_row_scalars.h"
#include "tensors/cpu/aggregate.h"
#include "tensors/cpu/element.h"
#include "tensors/cpu/packed_weights.h"
#include "tensors/cpu/prod.h"
#include "tensors/cpu/rows_append.h"
#include "tensors/cpu/select.h"
#include "tensors/cpu/small_prod.h"
#include "tensors/cpu/softmax.h"
#include "tensors/tensor_operators.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace valtren {

using functional::_1;
using functional::_2;
using functional::_3;

namespace {

// op(X) as the product rule sees it: the last two axes swapped when transposed. Shape::dim names
// the only axis twice in a one-dimensional shape, so such an operand passes unchanged.
Shape transposedLastTwo(Shape shape, bool trans) {
  // The shape came in by value, so the swap leaves the operand's own shape alone.
  if(trans) {
    int rank = static_cast<int>(shape.size());
    std::swap(shape.dim(rank - 1), shape.dim(rank - 2));
  }
  return shape;
}

// A's leading axes with B's last dimension; the inner dimensions must agree.
Shape matrixProductShape(const char* function, Expr a, Expr b, bool transA, bool transB) {
  Shape shapeA = transposedLastTwo(a->shape(), transA);
  Shape shapeB = transposedLastTwo(b->shape(), transB);
  // Ranks may differ. A of {8, 5, 512} times B of {512, 100} gives {8, 5, 100}: the result starts
  // as a copy of A's shape and takes its last dimension from B.
  int rankA = static_cast<int>(shapeA.size());
  int rankB = static_cast<int>(shapeB.size());
  Shape outShape = shapeA;
  outShape.dim(rankA - 1) = shapeB.dim(rankB - 1);
  // Both shapes are already transposed here, so the test is A's last against B's last but one. The
  // caller's name goes into the message because two node types share this helper.
  if(shapeA.dim(rankA - 1) != shapeB.dim(rankB - 2))
    abortAt(function, __FILE__, __LINE__, "Matrix product requires inner dimensions to match in {}{} * {}{}", shapeA,
            transA, shapeB, transB);
  return outShape;
}

// Rows of a tensor read as a matrix: every axis but the last folds into rows.
int matrixRows(const Tensor& t) {
  int cols = t->shape().dim(-1);
  // {2, 3, 4} reads as 6 rows of 4. A last dimension of zero gives no rows instead of a division
  // by zero.
  return cols == 0 ? 0 : t->shape().elements() / cols;
}

// Matrices of a batched operand: every axis before the last two.
std::int64_t matrixBatch(const Shape& shape) {
  // {5, 8, 10, 64} holds 5 * 8 = 40 matrices; a shape of rank two or less skips the loop and
  // counts as one.
  std::int64_t batch = 1;
  for(int i = 0; i + 2 < static_cast<int>(shape.size()); ++i)
    batch *= shape[i];
  return batch;
}

// An inference graph multiplies a float parameter through the parameter's packed copy up to the rows
// where the library's product gets faster (for a small parameter, at every row count): the weights
// stay as loaded there, and a decoder step's or an encoder's product reads them faster so laid out,
// with the sums in the order of the few-row kernel. A B that is no parameter takes the same kernel
// up to the rows where it serves any B, where the few-row kernel would not give the same sums: when
// transposed (a shortlist's columns of the tied output layer), and past the few-row kernel's rows.
// So up to those rows a shortlist's logits stay those of the full vocabulary to the bit (the
// library's sums for a part of the columns are not those for all of them).
bool packedProduct(Node& node,
                   const Tensor& a,
                   const Expr& b,
                   bool transA,
                   bool transB,
                   const Tensor& bias,
                   const Tensor& c,
                   float alpha,
                   bool relu = false) {
  // Every refusal in this function comes before the first write to c, so on false the caller can
  // run the ordinary product into the same tensor. A null bias handle means a product without
  // bias, not a refusal.
  if(transA || a->type() != Type::float32 || b->valueType() != Type::float32 || (bias && bias->type() != Type::float32))
    return false;
  ExpressionGraph* graph = node.liveGraph();
  if(!graph || !graph->isInference())
    return false;
  const std::int64_t rows = matrixRows(a);
  // A is not transposed past the first test, so its last axis is the inner dimension k; n is the
  // number of output columns.
  const std::int64_t k = a->shape()[-1], n = c->shape()[-1];
  // Null for a B that is not a parameter. The distinction matters twice: it picks the row limit
  // here, and further down whether a packed copy is kept on the parameter or made for this one
  // product.
  auto* param = dynamic_cast<ParamNode*>(b.get());
  if(!(param ? cpu::packedProdServes(rows, k, n) : cpu::packedProdServes(rows)))
    return false;
  const float* biasValues = bias ? bias->data<float>() : nullptr;
  // The packed copy belongs to the parameter node and lasts until a later call replaces it, so the
  // reference is used up within this call and not stored.
  if(param) {
    cpu::packedProd(rows, alpha, a->data<float>(), k, param->packedForProduct(transB), biasValues, c->data<float>(), n,
                    relu);
    return true;
  }
  const Tensor& values = b->val();
  // A B with further leading axes, say {2, k, n}, holds more than the k * n elements of one matrix
  // and is left to the ordinary product. So is an untransposed B at row counts the few-row kernel
  // serves.
  if((!transB && cpu::smallProdServes(rows)) || values->shape().elements() != k * n)
    return false;
  // The stride passed for B is its last dimension as stored: n when B is taken as it is, k when it
  // is transposed.
  cpu::packedProdOnce(rows, alpha, a->data<float>(), k, values->data<float>(), values->shape()[-1], transB, k, n,
                      biasValues, c->data<float>(), n);
  // Unlike the call for a parameter, this kernel is given no ReLU flag, so the ReLU follows in
  // place once product and bias are complete.
  if(relu)
    cpu::Element(functional::_1 = functional::relu(functional::_1), c);
  return true;
}

}  // namespace

namespace nodekernels {

// Addition commutes, so the row-scalar kernel is tried with the operands both ways round before
// the general element-wise frame takes over. The batched product also calls this with out and a
// being the same tensor, so a change here must keep working in place.
void plus(const Tensor& out, const Tensor& a, const Tensor& b) {
  bool floats = out->type() == Type::float32 && a->type() == Type::float32 && b->type() == Type::float32;
  if(floats && cpu::isRowScalarSum(out->shape(), b->shape(), a->shape()))
    cpu::AddRowScalars(out, b, a);
  else if(floats && cpu::isRowScalarSum(out->shape(), a->shape(), b->shape()))
    cpu::AddRowScalars(out, a, b);
  else
    cpu::Element(_1 = _2 + _3, out, a, b);
}

// Turns chosen entries of B's axis -4 into indices of single matrices. For B of {3, 8, 10, 64}
// there are 24 matrices in blocks of 8, so rows {2, 0} yield 16 to 23 and then 0 to 7. Order is
// kept and a repeated row repeats its block.
std::vector<std::int64_t> pickedMatrices(const std::vector<std::uint32_t>& rows, const Shape& b) {
  const std::int64_t entries = b[-4], blocks = entries == 0 ? 0 : matrixBatch(b) / entries;
  std::vector<std::int64_t> matrices;
  matrices.reserve(rows.size() * static_cast<std::size_t>(blocks));
  for(std::uint32_t row : rows) {
    // Compared in 64 bits, so a large unsigned row cannot turn negative and slip through. With no
    // entries in B, any row at all aborts here.
    ABORT_IF(static_cast<std::int64_t>(row) >= entries, "Row {} is not among the {} of {}", row, entries, b);
    for(std::int64_t h = 0; h < blocks; ++h)
      matrices.push_back(static_cast<std::int64_t>(row) * blocks + h);
  }
  return matrices;
}

}  // namespace nodekernels

// ---------------------------------------------------------------------------------------------
// Matrix products

DotNodeOp::DotNodeOp(Expr a, Expr b, bool transA, bool transB, float factor)
    : NaryNodeOp({a, b}, newShape(a, b, transA, transB)), transA_(transA), transB_(transB), factor_(factor) {}

// The static shape rule runs in the constructor's initialiser list, before the node exists, which
// is why it takes the operands and flags as arguments.
Shape DotNodeOp::newShape(Expr a, Expr b, bool transA, bool transB) {
  return matrixProductShape("valtren::DotNodeOp::newShape", a, b, transA, transB);
}

// The packed route is tried first and reports whether it wrote the value. Otherwise the general
// product runs with beta 0, which overwrites the value, and with the factor as its scale.
NodeOps DotNodeOp::forwardOps() {
  return {[this]() {
    const Tensor& a = child(0)->val();
    if(packedProduct(*this, a, child(1), transA_, transB_, nullptr, val(), factor_))
      return;
    cpu::Prod(val(), a, child(1)->val(), transA_, transB_, 0.f, factor_);
  }};
}

// With G the node's gradient and f the factor, C = f * A * B gives A the share f * G * B^T and B
// the share f * A^T * G. A transposed operand swaps the order of its own product: for A * B^T, B
// receives f * G^T * A. Beta 1 adds to what the gradient already holds, which matters when a child
// feeds several nodes. Example: A {2, 3} and B {3, 4} make G {2, 4}, and G * B^T is {2, 3} again.
NodeOps DotNodeOp::backwardOps() {
  if(!transA_ && !transB_)
    return {[this]() { cpu::Prod(child(0)->grad(), grad(), child(1)->val(), false, true, 1.f, factor_); },
            [this]() { cpu::Prod(child(1)->grad(), child(0)->val(), grad(), true, false, 1.f, factor_); }};
  if(!transA_ && transB_)
    return {[this]() { cpu::Prod(child(0)->grad(), grad(), child(1)->val(), false, false, 1.f, factor_); },
            [this]() { cpu::Prod(child(1)->grad(), grad(), child(0)->val(), true, false, 1.f, factor_); }};
  if(transA_ && !transB_)
    return {[this]() { cpu::Prod(child(0)->grad(), child(1)->val(), grad(), false, true, 1.f, factor_); },
            [this]() { cpu::Prod(child(1)->grad(), child(0)->val(), grad(), false, false, 1.f, factor_); }};
  return {[this]() { cpu::Prod(child(0)->grad(), child(1)->val(), grad(), true, true, 1.f, factor_); },
          [this]() { cpu::Prod(child(1)->grad(), grad(), child(0)->val(), true, true, 1.f, factor_); }};
}

// Mixes in the same three settings that equal() compares, so the two must be changed together: a
// field compared but not hashed merely costs collisions, a field hashed but not compared lets
// equal nodes hash apart.
std::size_t DotNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, transA_);
  hashing::hashCombine(h, transB_);
  hashing::hashCombine(h, factor_);
  return h;
}

bool DotNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  // The cast yields an empty handle when the node is of another class, so it is tested before any
  // field is read.
  auto other = nodeAs<DotNodeOp>(node);
  return other && transA_ == other->transA_ && transB_ == other->transB_ && factor_ == other->factor_;
}

// Children are A, B, the bias and, optionally, a column of ones as the fourth. The bias is judged
// by its element count, so {100} and {1, 100} both fit a product with 100 columns.
AffineNodeOp::AffineNodeOp(const ExprList& nodes, bool transA, bool transB, float factor, bool relu)
    : NaryNodeOp(nodes, newShape(nodes[0], nodes[1], transA, transB)),
      transA_(transA),
      transB_(transB),
      factor_(factor),
      relu_(relu) {
  // The bias is added as one row to every row of the product.
  ABORT_IF(nodes.size() < 3 || !nodes[2] || nodes[2]->shape().elements() != shape().dim(-1),
           "Bias of shape {} does not fit a product with {} columns",
           nodes.size() < 3 || !nodes[2] ? Shape() : nodes[2]->shape(), shape().dim(-1));
  // Only the four-lane ReLU is the one taken as results are stored, and nothing takes its gradient.
  ABORT_IF(relu && (shape().dim(-1) % 4 != 0 || !liveGraph()->isInference()),
           "A product followed by ReLU in one node needs an inference graph and columns in fours, not {}", shape());
}

// Same rule as the plain product: neither the bias nor the ones column has a say in the shape.
Shape AffineNodeOp::newShape(Expr a, Expr b, bool transA, bool transB) {
  return matrixProductShape("valtren::AffineNodeOp::newShape", a, b, transA, transB);
}

namespace {

// The ones column spans exactly the value's rows unless A was transposed: its creator counts the
// rows of A, which are then the inner dimension. The rank-one product would then write past the
// value or leave rows without bias, so such a node adds the bias row by row instead, as does
// one built without the column (for inference).
bool onesFitRows(const Tensor& value, const ExprList& children) {
  // With A of {3, 5} transposed and B of {3, 4}, the value has 5 rows but a column counted from A
  // has 3 entries, so the answer is false. For a square A the counts agree and the column can be
  // used even when A is transposed.
  return children.size() > 3 && children[3]->val()->shape().elements() == matrixRows(value);
}

// Works in place on a value that already holds the product; the handle is a copy, the data behind
// it is shared. Row offsets are formed in 64 bits so that a large value does not overflow int.
void addBiasRows(Tensor value, const Tensor& bias) {
  const int cols = value->shape().dim(-1);
  const int rows = matrixRows(value);
  float* out = value->data<float>();
  const float* b = bias->data<float>();
  for(int r = 0; r < rows; ++r)
    for(int j = 0; j < cols; ++j)
      out[std::int64_t(r) * cols + j] += b[j];
}

// Replaces the bias gradient by the column sums of G, as the product against the ones column does.
void setBiasGradient(Tensor biasGrad, const Tensor& adj) {
  const int cols = adj->shape().dim(-1);
  const int rows = matrixRows(adj);
  float* out = biasGrad->data<float>();
  const float* g = adj->data<float>();
  // Cleared first because the sums below add up; a gradient without rows then leaves zeros. For G
  // of {{1, 2}, {3, 4}} the result is {4, 6}.
  for(int j = 0; j < cols; ++j)
    out[j] = 0.f;
  for(int r = 0; r < rows; ++r)
    for(int j = 0; j < cols; ++j)
      out[j] += g[std::int64_t(r) * cols + j];
}

}  // namespace

// The order is product, bias, ReLU, and the packed route must yield the same. Its ReLU is
// therefore part of the call, and a successful call returns at once so that nothing is applied
// twice.
void AffineNodeOp::runForward() {
  const Tensor& a = child(0)->val();
  // The bias in the same pass: the same sums as the product followed by the bias row.
  if(packedProduct(*this, a, child(1), transA_, transB_, child(2)->val(), val(), factor_, relu_))
    return;
  cpu::Prod(val(), a, child(1)->val(), transA_, transB_, 0.f, factor_);
  // Ones of {rows, 1} times the bias of {1, columns} is the bias repeated on each row. Beta 1 adds
  // it to the product just written, and its scale stays 1 because the factor applies to the
  // product alone.
  if(onesFitRows(val(), children()))
    cpu::Prod(val(), child(3)->val(), child(2)->val(), false, false, 1.f, 1.f);
  else
    addBiasRows(val(), child(2)->val());
  // Comes after the bias because it must see the finished sum: a product of -1 with a bias of 3
  // gives 2, whereas clipping first would give 3.
  if(relu_)
    cpu::Element(functional::_1 = functional::relu(functional::_1), val());
}

// The work sits in a method of its own, so the closure needs nothing but the node.
NodeOps AffineNodeOp::forwardOps() {
  return {[this]() { runForward(); }};
}

// Entries match the children by position: A, B, bias. A ones column gets no entry, as it is a
// constant. The bias does not enter the gradients of A and B, so these are the ones of the plain
// product.
NodeOps AffineNodeOp::backwardOps() {
  // The bias gradient is overwritten, not accumulated (beta 0), and never scaled by the factor.
  auto biasGrad = [this]() {
    // The transposed ones column times G is {1, rows} * {rows, columns}, which is the column sums.
    // Without a fitting column the same sums are taken by a loop.
    if(onesFitRows(grad(), children()))
      cpu::Prod(child(2)->grad(), child(3)->val(), grad(), true, false, 0.f, 1.f);
    else
      setBiasGradient(child(2)->grad(), grad());
  };
  if(!transA_ && !transB_)
    return {[this]() { cpu::Prod(child(0)->grad(), grad(), child(1)->val(), false, true, 1.f, factor_); },
            [this]() { cpu::Prod(child(1)->grad(), child(0)->val(), grad(), true, false, 1.f, factor_); }, biasGrad};
  if(!transA_ && transB_)
    return {[this]() { cpu::Prod(child(0)->grad(), grad(), child(1)->val(), false, false, 1.f, factor_); },
            [this]() { cpu::Prod(child(1)->grad(), grad(), child(0)->val(), true, false, 1.f, factor_); }, biasGrad};
  if(transA_ && !transB_)
    return {[this]() { cpu::Prod(child(0)->grad(), child(1)->val(), grad(), false, true, 1.f, factor_); },
            [this]() { cpu::Prod(child(1)->grad(), child(0)->val(), grad(), false, false, 1.f, factor_); }, biasGrad};
  return {[this]() { cpu::Prod(child(0)->grad(), child(1)->val(), grad(), true, true, 1.f, factor_); },
          [this]() { cpu::Prod(child(1)->grad(), grad(), child(0)->val(), true, true, 1.f, factor_); }, biasGrad};
}

// Includes the ReLU flag: two nodes over the same children with and without it hold different
// values and must not be taken for one another.
std::size_t AffineNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, transA_);
  hashing::hashCombine(h, transB_);
  hashing::hashCombine(h, factor_);
  hashing::hashCombine(h, relu_);
  return h;
}

// Compares exactly the settings that hash() mixes in.
bool AffineNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<AffineNodeOp>(node);
  return other && transA_ == other->transA_ && transB_ == other->transB_ && factor_ == other->factor_
         && relu_ == other->relu_;
}

DotBatchedNodeOp::DotBatchedNodeOp(Expr a, Expr b, bool transA, bool transB, float factor)
    : NaryNodeOp({a, b}, newShape(a, b, transA, transB)), transA_(transA), transB_(transB), factor_(factor) {}

// Multiplies A by selected entries of B without a separate node that copies them. The shape rule
// needs the rows first, through a pointer used just for that call; the matrix indices are worked
// out in the body, once the children are in place.
DotBatchedNodeOp::DotBatchedNodeOp(Expr a,
                                   Expr b,
                                   const std::vector<std::uint32_t>& rows,
                                   bool transA,
                                   bool transB,
                                   float factor)
    : NaryNodeOp({a, b}, newShape(a, b, transA, transB, &rows)), transA_(transA), transB_(transB), factor_(factor) {
  pickRows(rows);
}

// Computes scores of q times k transposed, then an optional mask, then the softmax, all in one
// value tensor. The unnamed last argument serves only to choose this overload.
DotBatchedNodeOp::DotBatchedNodeOp(Expr q,
                                   Expr k,
                                   Expr mask,
                                   const std::vector<std::uint32_t>* rows,
                                   float factor,
                                   SoftmaxOfScores)
    : NaryNodeOp({q, k}, newShape(q, k, false, true, rows)), transA_(false), transB_(true), factor_(factor) {
  ABORT_IF(!liveGraph()->isInference(), "Attention weights in one node have no gradient");
  softmax_ = true;
  if(rows)
    pickRows(*rows);
  if(mask) {
    // The mask is added in place, so it has to broadcast into the scores' shape. For scores of {4,
    // 8, 5, 7} a mask of {4, 1, 1, 7} fits, while for scores of {1, 8, 5, 7} the same mask would
    // need a batch of 4 and aborts.
    ABORT_IF(Shape::broadcast({shape(), mask->shape()}) != shape(), "A mask {} would widen the scores {}",
             mask->shape(), shape());
    // Appended after the base class took q and k, so the mask is child 2, and runForward()
    // recognises it by the number of children.
    children_.push_back(mask);
  }
}

// Keeps the selection in two forms: the rows as given for hashing and comparing, and the matrix
// indices for the kernel. A row out of range aborts here, at construction. The flag is separate
// because an empty selection is still a selection, unlike none.
void DotBatchedNodeOp::pickRows(const std::vector<std::uint32_t>& rows) {
  ABORT_IF(!liveGraph()->isInference(), "A batched product over chosen rows of B has no gradient");
  picksRows_ = true;
  rows_ = rows;
  bMatrices_ = nodekernels::pickedMatrices(rows, child(1)->shape());
}

Shape DotBatchedNodeOp::newShape(Expr a, Expr b, bool transA, bool transB, const std::vector<std::uint32_t>* rows) {
  Shape shapeA = a->shape();
  if(transA)
    std::swap(shapeA.dim(-1), shapeA.dim(-2));
  Shape shapeB = b->shape();
  // Choosing 2 entries from B of {3, 8, 10, 64} makes it count as {2, 8, 10, 64} in all that
  // follows. This precedes the transposition, which touches only the last two axes.
  if(rows) {
    ABORT_IF(shapeB.size() != 4, "Rows of B are taken along axis -4 of four, not of {}", shapeB);
    shapeB.set(-4, static_cast<int>(rows->size()));
  }
  if(transB)
    std::swap(shapeB.dim(-1), shapeB.dim(-2));
  ABORT_IF(shapeA.dim(-1) != shapeB.dim(-2), "Batched matrix product requires inner dimensions to match in {}{} * {}{}",
           shapeA, transA, shapeB, transB);
  // The output has the leading axes of the larger batch; the smaller one repeats over it. An
  // empty batch leaves no product.
  std::int64_t batchA = matrixBatch(shapeA), batchB = matrixBatch(shapeB);
  // B gives the leading axes when it has more matrices, or none at all. With 8 matrices in A and
  // 40 in B the result has 40; with 8 and 0, or 0 and 8, the empty side wins. Equal counts take
  // A's axes.
  bool fromB = batchA != batchB && (batchB == 0 || (batchA != 0 && batchB > batchA));
  // The zero test also protects the remainder below. 8 matrices repeat five times over 40, whereas
  // 8 over 12 leaves a remainder and aborts.
  if(batchA != 0 && batchB != 0)
    ABORT_IF(std::max(batchA, batchB) % std::min(batchA, batchB) != 0,
             "Batched matrix product cannot broadcast {} matrices of {} over {} matrices of {}", batchA, shapeA, batchB,
             shapeB);
  // The result takes its rank from the chosen side too: A of {5, 64} with B of {4, 64, 10} gives
  // {4, 5, 10}. Rows then come from A and columns from B, both already transposed as asked.
  Shape outShape = fromB ? shapeB : shapeA;
  outShape.dim(-2) = shapeA.dim(-2);
  outShape.dim(-1) = shapeB.dim(-1);
  return outShape;
}

// Beta 0 overwrites whatever the value tensor held. A null list tells the kernel that B is used as
// it stands, without a selection.
void DotBatchedNodeOp::runForward() {
  cpu::ProdBatched(val(), liveGraph()->allocator(), child(0)->val(), child(1)->val(), transA_, transB_, 0.f, factor_,
                   picksRows_ ? &bMatrices_ : nullptr);
  if(!softmax_)
    return;
  // In place, as the plus node and the softmax node compute out of place: the same sums, each
  // element on its own, and the softmax kernels give the same bits in place.
  if(children_.size() > 2)
    nodekernels::plus(val(), val(), child(2)->val());
  cpu::Softmax(val(), val());
}

NodeOps DotBatchedNodeOp::forwardOps() {
  return {[this]() { runForward(); }};
}

// Refuses as soon as the closures are asked for, before one could run. The four cases follow the
// same matrix rules as the unbatched product, with beta 1 adding to the gradients.
NodeOps DotBatchedNodeOp::backwardOps() {
  ABORT_IF(picksRows_ || softmax_, "A batched product over chosen rows of B or taking its softmax has no gradient");
  if(!transA_ && !transB_)
    return {[this]() {
              ProdBatched(child(0)->grad(), graph()->allocator(), grad(), child(1)->val(), false, true, 1.f, factor_);
            },
            [this]() {
              ProdBatched(child(1)->grad(), graph()->allocator(), child(0)->val(), grad(), true, false, 1.f, factor_);
            }};
  if(!transA_ && transB_)
    return {[this]() {
              ProdBatched(child(0)->grad(), graph()->allocator(), grad(), child(1)->val(), false, false, 1.f, factor_);
            },
            [this]() {
              ProdBatched(child(1)->grad(), graph()->allocator(), grad(), child(0)->val(), true, false, 1.f, factor_);
            }};
  if(transA_ && !transB_)
    return {[this]() {
              ProdBatched(child(0)->grad(), graph()->allocator(), child(1)->val(), grad(), false, true, 1.f, factor_);
            },
            [this]() {
              ProdBatched(child(1)->grad(), graph()->allocator(), child(0)->val(), grad(), false, false, 1.f, factor_);
            }};
  return {[this]() {
            ProdBatched(child(0)->grad(), graph()->allocator(), child(1)->val(), grad(), true, true, 1.f, factor_);
          },
          [this]() {
            ProdBatched(child(1)->grad(), graph()->allocator(), grad(), child(0)->val(), true, true, 1.f, factor_);
          }};
}

// Chosen rows enter in their order, so {0, 2} and {2, 0} are told apart, as their results differ.
std::size_t DotBatchedNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, transA_);
  hashing::hashCombine(h, transB_);
  hashing::hashCombine(h, factor_);
  // An empty selection adds nothing to the hash, so it is equal(), by comparing the flag, that
  // separates it from a node without a selection.
  if(picksRows_)
    for(std::uint32_t row : rows_)
      hashing::hashCombine(h, row);
  if(softmax_)
    hashing::hashCombine(h, softmax_);
  return h;
}

bool DotBatchedNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<DotBatchedNodeOp>(node);
  return other && transA_ == other->transA_ && transB_ == other->transB_ && factor_ == other->factor_
         && picksRows_ == other->picksRows_ && rows_ == other->rows_ && softmax_ == other->softmax_;
}

// ---------------------------------------------------------------------------------------------
// Sparse and scalar products

CSRDotNodeOp::CSRDotNodeOp(
    const Shape& S_shape, Expr S_values, Expr S_indices, Expr S_offsets, Expr D, bool transS, bool swapOperands)
    : NaryNodeOp({S_values, S_indices, S_offsets, D},
                 newShape(S_shape, S_values, S_indices, S_offsets, D, transS, swapOperands),
                 commonType({S_values, D})),
      transS_(transS),
      swapOperands_(swapOperands) {
  // The value type is taken from the values and D alone; the two index vectors stay out of it and
  // must be 32-bit unsigned for the kernel.
  matchOrAbort<std::uint32_t>(S_indices->valueType());
  matchOrAbort<std::uint32_t>(S_offsets->valueType());
}

Shape CSRDotNodeOp::newShape(
    const Shape& S_shape, Expr S_values, Expr S_indices, Expr S_offsets, Expr D, bool transS, bool swapOperands) {
  ABORT_IF(S_values->shape().size() != 1 || S_indices->shape().size() != 1 || S_offsets->shape().size() != 1,
           "Sparse matrix components must all be vectors");
  ABORT_IF(S_values->shape() != S_indices->shape(), "Sparse matrix values and indices must have the same shape");
  ABORT_IF(S_shape.size() != 2, "Sparse matrix must have rank 2");
  // Offsets mark where each row starts plus the end of the last, so a matrix of 3 rows needs 4 of
  // them.
  ABORT_IF(S_offsets->shape()[0] - 1 != S_shape[0], "Sparse matrix offset vector has incorrect size");
  Shape outShape = D->shape();
  // k is the axis of S that survives into the result, p the axis of D that it replaces; the other
  // axis of S must match D there. For S {3, 5} times D {5, 2}, k and p are 0 and the result is {3,
  // 2}. Swapped, D {2, 3} times S has k = 1 and p = -1, giving {2, 5}.
  int k = transS != swapOperands ? 1 : 0;
  int p = swapOperands ? -1 : 0;
  ABORT_IF(outShape.dim(p) != S_shape[1 - k], "Matrix product requires inner dimensions to match");
  outShape.dim(p) = S_shape[k];
  return outShape;
}

NodeOps CSRDotNodeOp::forwardOps() {
  return {[this]() {
    CSRProd(val(), graph()->allocator(), child(0)->val(), child(1)->val(), child(2)->val(), child(3)->val(), transS_,
            swapOperands_, 0.f);
  }};
}

// With C = S * D, D's gradient is S^T * C's gradient, and with D on the left it is the gradient
// times S^T. Either way the transposition flips and the side of D stays. D is the fourth child, so
// the empty entries before it hold its place.
NodeOps CSRDotNodeOp::backwardOps() {
  // The sparse components are constants: their entries stay empty.
  return {nullptr, nullptr, nullptr, [this]() {
            CSRProd(child(3)->grad(), graph()->allocator(), child(0)->val(), child(1)->val(), child(2)->val(), grad(),
                    !transS_, swapOperands_, 1.f);
          }};
}

std::size_t CSRDotNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  // The shape of S is not a child, so it shows only through the result. For a transposed S, {3, 5}
  // and {3, 6} can share identical vectors and differ just in the output's first dimension.
  for(int d : shape())
    hashing::hashCombine(h, static_cast<std::int32_t>(d));
  hashing::hashCombine(h, transS_);
  hashing::hashCombine(h, swapOperands_);
  return h;
}

bool CSRDotNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<CSRDotNodeOp>(node);
  return other && transS_ == other->transS_ && shape() == other->shape() && swapOperands_ == other->swapOperands_;
}

ScalarProductNodeOp::ScalarProductNodeOp(Expr a, Expr b, int axis)
    : NaryNodeOp({a, b}, newShape(a, b, axis)), axis_(axis) {}

// Rewrites the axis through the reference. The base class is initialised before the member, so the
// constructor stores the wrapped axis: for {2, 3, 4}, -1 becomes 2, the result is {2, 3, 1}, and
// nodes made with -1 or 2 compare equal.
Shape ScalarProductNodeOp::newShape(Expr a, Expr b, int& axis) {
  Shape full = Shape::broadcast(ExprList{a, b});
  // Checked as given, so that an axis below -rank is refused rather than wrapped once more.
  full.dim(axis) = 1;
  axis = full.axis(axis);
  return full;
}

NodeOps ScalarProductNodeOp::forwardOps() {
  return {[this]() {
    // The aggregation below adds to its output, so the value has to start at zero.
    val()->set(0.f);
    cpu::Add(_1 * _2, val(), child(0)->val(), child(1)->val());
  }};
}

// The gradient of a product is the other factor times the node's gradient. That gradient has size
// 1 along the axis and is broadcast back over it.
NodeOps ScalarProductNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1 * _2, child(0)->grad(), child(1)->val(), grad()); },
          [this]() { cpu::Add(_1 * _2, child(1)->grad(), child(0)->val(), grad()); }};
}

std::size_t ScalarProductNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, static_cast<std::int32_t>(axis_));
  return h;
}

bool ScalarProductNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<ScalarProductNodeOp>(node);
  return other && axis_ == other->axis_;
}

// ---------------------------------------------------------------------------------------------
// Selection by index. The kernels check every index against the dimension it selects before
// writing anything, so a bad index aborts instead of reading or writing outside the tensors.

RowsNodeOp::RowsNodeOp(Expr a, Expr indices) : NaryNodeOp({a, indices}, newShape(a, indices), a->valueType()) {
  // The kernel reads the indices as 32-bit unsigned integers, hence the exact match instead of a
  // conversion.
  matchOrAbort<std::uint32_t>(indices->valueType());
}

// Only the number of indices counts, not their shape: 7 indices into {100, 512} give {7, 512},
// whether they come as {7} or {1, 7}.
Shape RowsNodeOp::newShape(Expr a, Expr indices) {
  Shape shape = a->shape();
  ABORT_IF(shape.size() != 2, "rows operator can only be used with 2-dimensional tensors");
  shape.set(0, indices->shape().elements());
  return shape;
}

NodeOps RowsNodeOp::forwardOps() {
  return {[this]() { cpu::Rows(val(), child(0)->val(), child(1)->val()); }};
}

// One entry for two children: the indices, being integers, have no gradient. The same holds for
// the other selections by index here.
NodeOps RowsNodeOp::backwardOps() {
  return {[this]() { cpu::RowsGrad(child(0)->grad(), grad(), child(1)->val()); }};
}

// The output height cannot be read from the operands, as the indices say where rows go and not how
// many there are in all, so the caller gives it.
PasteRowsNodeOp::PasteRowsNodeOp(Expr a, Expr indices, int rows)
    : NaryNodeOp({a, indices}, Shape({rows, a->shape()[-1]}), a->valueType()) {
  matchOrAbort<float>(a->valueType());
  matchOrAbort<std::uint32_t>(indices->valueType());
  // One index per row: a of {2, 512} needs 2 indices, and with rows = 6 the result is {6, 512}.
  ABORT_IF(a->shape().size() != 2 || a->shape()[0] != indices->shape().elements(), "Cannot paste {} at {} rows",
           a->shape(), indices->shape().elements());
}

NodeOps PasteRowsNodeOp::forwardOps() {
  return {[this]() { cpu::PasteRows(val(), child(0)->val(), child(1)->val()); }};
}

NodeOps PasteRowsNodeOp::backwardOps() {
  return {[this]() { cpu::PasteRowsGrad(child(0)->grad(), grad(), child(1)->val()); }};
}

ColsNodeOp::ColsNodeOp(Expr a, Expr indices) : NaryNodeOp({a, indices}, newShape(a, indices), a->valueType()) {
  matchOrAbort<std::uint32_t>(indices->valueType());
}

// Replaces the column count by the number of indices: 3 indices into {4, 100} give {4, 3}.
Shape ColsNodeOp::newShape(Expr a, Expr indices) {
  Shape shape = a->shape();
  shape.set(1, indices->shape().elements());
  // The kernels read the input as rows of its last axis, which matches this shape only in 2-D.
  ABORT_IF(shape.size() != 2, "cols operator can only be used with 2-dimensional tensors");
  return shape;
}

NodeOps ColsNodeOp::forwardOps() {
  return {[this]() { cpu::Cols(val(), child(0)->val(), child(1)->val()); }};
}

NodeOps ColsNodeOp::backwardOps() {
  return {[this]() { cpu::ColsGrad(child(0)->grad(), grad(), child(1)->val()); }};
}

GatherNodeOp::GatherNodeOp(Expr a, int axis, Expr indices)
    : NaryNodeOp({a, indices}, newShape(a, axis, indices), a->valueType()), axis_(axis) {
  matchOrAbort<std::uint32_t>(indices->valueType());
}

// Rewrites the axis for the constructor to store, as the scalar product does. Input {4, 5, 6} with
// indices {4, 1, 3} along axis -1 gives {4, 5, 3} and an axis of 2.
Shape GatherNodeOp::newShape(Expr a, int& axis, Expr indices) {
  Shape shape = a->shape();
  // Checked as given: an axis below -rank is refused, not wrapped.
  shape.dim(axis);
  axis = shape.axis(axis);
  const Shape& indicesShape = indices->shape();
  ABORT_IF(indicesShape.size() != shape.size(), "Mismatching ranks for input ({}) and indices ({})", a->shape(),
           indicesShape);
  shape.set(axis, indicesShape[axis]);
  // The indices may have size 1 off the axis and repeat, but the input is not widened: input {1,
  // 6} with indices {4, 3} along the last axis aborts.
  for(int i = 0; i < static_cast<int>(shape.size()); ++i)
    if(i != axis)
      ABORT_IF(indicesShape[i] != shape[i] && indicesShape[i] != 1,
               "Dimensions must match or broadcast for input ({}) and indices ({})", shape, indicesShape);
  return shape;
}

NodeOps GatherNodeOp::forwardOps() {
  return {[this]() { cpu::Gather(val(), child(0)->val(), child(1)->val(), axis_); }};
}

NodeOps GatherNodeOp::backwardOps() {
  return {[this]() { GatherGrad(child(0)->grad(), grad(), child(1)->val(), axis_); }};
}

// Caches the hash, with zero standing for not yet computed. This relies on children and axis
// staying as they are after the first call.
std::size_t GatherNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    hashing::hashCombine(h, static_cast<std::int32_t>(axis_));
    hashCache_ = h;
  }
  return hashCache_;
}

bool GatherNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<GatherNodeOp>(node);
  return other && axis_ == other->axis_;
}

// The common type covers history and step, whose values end up in one tensor; the row indices are
// left out.
RowsAppendNodeOp::RowsAppendNodeOp(Expr history, Expr rows, Expr step)
    : NaryNodeOp({history, rows, step}, newShape(history, rows, step), commonType({history, step})) {
  matchOrAbort<std::uint32_t>(rows->valueType());
}

// History {6, 8, 10, 64} with 4 selected rows and step {4, 8, 1, 64} gives {4, 8, 11, 64}. The
// history's first dimension is free because the selection replaces it; axis 2 grows by the step.
Shape RowsAppendNodeOp::newShape(Expr history, Expr rows, Expr step) {
  const Shape& h = history->shape();
  const Shape& s = step->shape();
  ABORT_IF(h.size() != 4 || s.size() != 4,
           "Appending a step to selected rows needs four-dimensional tensors, got {} and {}", h, s);
  ABORT_IF(h[1] != s[1] || h[3] != s[3] || static_cast<int>(rows->shape().elements()) != s[0],
           "History {}, {} rows and step {} do not fit together", h, rows->shape().elements(), s);
  return Shape({s[0], s[1], h[2] + s[2], s[3]});
}

void RowsAppendNodeOp::forward() { cpu::RowsAppend(val(), child(0)->val(), child(1)->val(), child(2)->val()); }

// One kernel call fills both gradients, so both tensors must exist beforehand, even if just one of
// the two children is trainable.
void RowsAppendNodeOp::backward() {
  child(0)->setZeroAdjoint();
  child(2)->setZeroAdjoint();
  cpu::RowsAppendGrad(child(0)->grad(), child(2)->grad(), grad(), child(1)->val());
}

LogSoftmaxPathScoresNodeOp::LogSoftmaxPathScoresNodeOp(Expr pathScores, Expr logits)
    : NaryNodeOp({pathScores, logits}, newShape(pathScores, logits), commonType({pathScores, logits})) {
  matchOrAbort<float>(valueType());
}

// Swaps hypotheses and sentences: logits {6, 1, 32, 1000} give {32, 1, 6, 1000}. Path scores
// number either 6 * 32 = 192 or just one, and the product is formed in size_t to avoid overflowing
// int.
Shape LogSoftmaxPathScoresNodeOp::newShape(Expr pathScores, Expr logits) {
  const Shape& s = logits->shape();
  ABORT_IF(s.size() != 4 || s[1] != 1, "Step scores must be {{hypotheses, 1, sentences, words}}, not {}", s);
  const std::size_t added = pathScores->shape().elements();
  ABORT_IF(added != 1 && added != static_cast<std::size_t>(s[0]) * static_cast<std::size_t>(s[2]),
           "{} path scores do not fit step scores {}", added, s);
  return Shape({s[2], 1, s[0], s[3]});
}

// The logits here need not carry hypotheses and sentences in their shape, so the caller supplies
// both. The rows become a third child, which is how forward() tells the two forms apart.
LogSoftmaxPathScoresNodeOp::LogSoftmaxPathScoresNodeOp(Expr pathScores, Expr logits, Expr rows, int hyps, int sentences)
    : NaryNodeOp({pathScores, logits, rows},
                 Shape({sentences, 1, hyps, logits->shape()[-1]}),
                 commonType({pathScores, logits})) {
  matchOrAbort<float>(valueType());
  matchOrAbort<std::uint32_t>(rows->valueType());
}

void LogSoftmaxPathScoresNodeOp::forward() {
  const Shape& s = shape();
  // One bound for each run of columns in each output row; axis 1 has size 1 and is left out. The
  // buffer is sized before the pass because the kernel receives a bare pointer into it.
  bounds_.resize(static_cast<std::size_t>(s[0]) * static_cast<std::size_t>(s[2])
                 * cpu::scoreBoundRuns(static_cast<std::size_t>(s[3])));
  // Skipping the value tensor takes both a request and a kernel able to do so. The outcome is kept
  // because setColumn() must later know where the scores are.
  unwritten_ = leaveUnwritten_ && cpu::pathScoresCanStayUnwritten();
  cpu::StepScoreRuns* runs = unwritten_ ? &runs_ : nullptr;
  // The runs are written from the logits after the pass, which lets children go.
  logits_ = unwritten_ ? child(1) : nullptr;
  // Both kernels take the logits before the path scores, the reverse of the order of the children.
  if(children().size() == 3)
    cpu::LogSoftmaxPathScoresOfRows(val(), child(1)->val(), child(0)->val(), child(2)->val(), bounds_.data(), runs);
  else
    cpu::LogSoftmaxPathScores(val(), child(1)->val(), child(0)->val(), bounds_.data(), runs);
}

// Overwrites one column in all rows after the forward pass and keeps the bounds in step, so later
// readers of a bound do not miss the new score.
void LogSoftmaxPathScoresNodeOp::setColumn(std::size_t column, float score) {
  const Shape& s = shape();
  const std::size_t columns = static_cast<std::size_t>(s[-1]);
  ABORT_IF(column >= columns, "Cannot set column {} of {}", column, columns);
  const std::size_t rows = static_cast<std::size_t>(s.elements()) / columns;
  // Integer division finds the run: with runs of R columns, column 2 * R + 3 lies in run 2.
  const std::size_t runs = cpu::scoreBoundRuns(columns), run = column / cpu::kScoreBoundRun;
  ABORT_IF(bounds_.size() != rows * runs, "Step scores have no bounds before their forward pass");
  float* data = val()->data<float>();
  // Scores left unwritten are recorded in the run data instead, as the value tensor does not hold
  // them.
  if(unwritten_)
    runs_.setColumn(column, score);
  // A bound can rise here but not fall. Lowering the column that set it leaves the bound higher
  // than necessary, yet still no smaller than any score it covers.
  for(std::size_t r = 0; r < rows; ++r) {
    if(!unwritten_)
      data[r * columns + column] = score;
    // Set, not lowered: a run of nothing but -inf or NaN gets a bound of at least the score.
    bounds_[r * runs + run] = std::max(bounds_[r * runs + run], score);
  }
}

void LogSoftmaxPathScoresNodeOp::backward() { ABORT("Step scores of a search have no gradient"); }

// ---------------------------------------------------------------------------------------------
// Element-wise binary operations. Forward through the element-wise frame (output _1, children _2
// and _3); each gradient through the aggregation frame, which sums over the axes a child was
// broadcast along (inputs _1 = node gradient, then the values the formula needs).

ElementBinaryNodeOp::ElementBinaryNodeOp(Expr a, Expr b) : NaryNodeOp({a, b}, Shape::broadcast(ExprList{a, b})) {}

// Shares its kernel with the masked attention scores, which keeps the sums of both routes alike.
NodeOps PlusNodeOp::forwardOps() {
  return {[this]() { nodekernels::plus(val(), child(0)->val(), child(1)->val()); }};
}

// Both children receive the gradient unchanged, summed where they were broadcast: with a of {8, 5}
// and b of {1, 5}, b gets the sums over 8 rows.
NodeOps PlusNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1, child(0)->grad(), grad()); }, [this]() { cpu::Add(_1, child(1)->grad(), grad()); }};
}

NodeOps MinusNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = _2 - _3, val(), child(0)->val(), child(1)->val()); }};
}

// As for the sum, with the sign turned for the subtracted operand.
NodeOps MinusNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1, child(0)->grad(), grad()); }, [this]() { cpu::Add(-_1, child(1)->grad(), grad()); }};
}

NodeOps MultNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = _2 * _3, val(), child(0)->val(), child(1)->val()); }};
}

// Each child's share is the gradient times the other child's value, so the values are read
// crosswise.
NodeOps MultNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1 * _2, child(0)->grad(), grad(), child(1)->val()); },
          [this]() { cpu::Add(_1 * _2, child(1)->grad(), grad(), child(0)->val()); }};
}

NodeOps DivNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = _2 / _3, val(), child(0)->val(), child(1)->val()); }};
}

// Mind the placeholders: _2 is b in the first closure but a in the second, where b is _3. For a =
// 6, b = 3 and a gradient of 1 the shares are 1/3 and -6/9.
NodeOps DivNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1 / _2, child(0)->grad(), grad(), child(1)->val()); },
          [this]() { cpu::Add(-_1 * _2 / (_3 * _3), child(1)->grad(), grad(), child(0)->val(), child(1)->val()); }};
}

NodeOps LogAddExpNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = logAddExp(_2, _3), val(), child(0)->val(), child(1)->val()); }};
}

// The derivative of log(e^a + e^b) by a is sigmoid(a - b), and by b it is sigmoid(b - a). The two
// add up to 1, so the gradient is divided between the operands, half and half when they are equal.
NodeOps LogAddExpNodeOp::backwardOps() {
  return {[this]() { cpu::Add(_1 * sigmoid(_2 - _3), child(0)->grad(), grad(), child(0)->val(), child(1)->val()); },
          [this]() { cpu::Add(_1 * sigmoid(_3 - _2), child(1)->grad(), grad(), child(0)->val(), child(1)->val()); }};
}

NodeOps MaximumNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = max(_2, _3), val(), child(0)->val(), child(1)->val()); }};
}

NodeOps MaximumNodeOp::backwardOps() {
  // A tie goes to b alone; NaN makes both tests false.
  return {
      [this]() { cpu::Add(_1 * greater(_2, _3), child(0)->grad(), grad(), child(0)->val(), child(1)->val()); },
      [this]() { cpu::Add(_1 * greaterEqual(_3, _2), child(1)->grad(), grad(), child(0)->val(), child(1)->val()); }};
}

NodeOps MinimumNodeOp::forwardOps() {
  return {[this]() { cpu::Element(_1 = min(_2, _3), val(), child(0)->val(), child(1)->val()); }};
}

// The comparisons are those of the maximum with operands exchanged: a receives the gradient where
// b > a. The tie again goes to b, so an equal pair does not count twice.
NodeOps MinimumNodeOp::backwardOps() {
  return {
      [this]() { cpu::Add(_1 * greater(_3, _2), child(0)->grad(), grad(), child(0)->val(), child(1)->val()); },
      [this]() { cpu::Add(_1 * greaterEqual(_2, _3), child(1)->grad(), grad(), child(0)->val(), child(1)->val()); }};
}

// The code is the wanted sign of a - b: -1, 0 or 1. With negation, these three cover all six
// comparisons.
CmpNodeOp::CmpNodeOp(Expr a, Expr b, int comparison, bool negate)
    : ElementBinaryNodeOp(a, b), comparison_(comparison), negate_(negate) {}

// For a = 2 and b = 5 the difference of the tests is 0 - 1 = -1, so code -1 gives 1, and 0 when
// negated. A NaN operand ends up as sign 0: eq, ge and le then give 1, the others 0.
NodeOps CmpNodeOp::forwardOps() {
  // sign(a - b) with 0 for NaN, compared with the code; negate inverts the test.
  if(negate_)
    return {[this]() {
      cpu::Element(_1 = functional::notEqual(greater(_2, _3) - less(_2, _3), static_cast<float>(comparison_)), val(),
                   child(0)->val(), child(1)->val());
    }};
  return {[this]() {
    cpu::Element(_1 = functional::equal(greater(_2, _3) - less(_2, _3), static_cast<float>(comparison_)), val(),
                 child(0)->val(), child(1)->val());
  }};
}

// Negation names the complement: not less is "ge", not greater is "le". A code other than the
// three aborts.
const std::string CmpNodeOp::type() {
  switch(comparison_) {
    case -1:
      return negate_ ? "ge" : "lt";
    case 0:
      return negate_ ? "ne" : "eq";
    case 1:
      return negate_ ? "le" : "gt";
  }
  ABORT("Should not get here??");
}

// Both settings enter the cached hash, since lt and ge over the same children share the code and
// differ only in negation.
std::size_t CmpNodeOp::hash() {
  if(!hashCache_) {
    std::size_t h = NaryNodeOp::hash();
    hashing::hashCombine(h, static_cast<std::int32_t>(comparison_));
    hashing::hashCombine(h, negate_);
    hashCache_ = h;
  }
  return hashCache_;
}

bool CmpNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<CmpNodeOp>(node);
  return other && comparison_ == other->comparison_ && negate_ == other->negate_;
}

// ---------------------------------------------------------------------------------------------
// Cross-entropy, concatenation, layer normalisation, highway

CrossEntropyNodeOp::CrossEntropyNodeOp(Expr logits, Expr labels, float labelSmoothing, Type outputType)
    : NaryNodeOp({logits, labels}, newShape(logits), outputType), labelSmoothing_(labelSmoothing) {
  matchOrAbort<std::uint32_t>(labels->valueType());
  // Rows are all axes but the last: logits {10, 32, 1000} need 320 labels, in whatever shape. Zero
  // classes count as zero rows instead of dividing by zero.
  int classes = logits->shape()[-1];
  int rows = classes == 0 ? 0 : logits->shape().elements() / classes;
  int labelCount = labels->shape().elements();
  ABORT_IF(rows != labelCount, "Number of examples and labels does not match: {} != {}", rows, labelCount);
}

// One loss per row: {10, 32, 1000} becomes {10, 32, 1}.
Shape CrossEntropyNodeOp::newShape(Expr logits) {
  Shape shape = logits->shape();
  shape.set(-1, 1);
  return shape;
}

NodeOps CrossEntropyNodeOp::forwardOps() {
  return {[this]() { cpu::CrossEntropy(val(), child(0)->val(), child(1)->val(), labelSmoothing_); }};
}

// Works from the logits again rather than from the losses, and needs the same smoothing as the
// forward pass. The labels have no gradient and so no entry.
NodeOps CrossEntropyNodeOp::backwardOps() {
  return {
      [this]() { cpu::CrossEntropyGrad(child(0)->grad(), grad(), child(0)->val(), child(1)->val(), labelSmoothing_); }};
}

std::size_t CrossEntropyNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, labelSmoothing_);
  return h;
}

bool CrossEntropyNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<CrossEntropyNodeOp>(node);
  return other && labelSmoothing_ == other->labelSmoothing_;
}

ConcatenateNodeOp::ConcatenateNodeOp(const std::vector<Expr>& nodes, int axis)
    : NaryNodeOp(nodes, newShape(nodes, axis)), axis_(axis) {}

// Rewrites the axis to its non-negative form, which the constructor stores and the kernels get;
// the one given is kept for the message.
Shape ConcatenateNodeOp::newShape(const std::vector<Expr>& nodes, int& axis) {
  ABORT_IF(nodes.empty(), "No child nodes given");
  const int givenAxis = axis;
  Shape shape = nodes[0]->shape();
  // Checked as given: an axis below -rank is refused, not wrapped.
  shape.dim(axis);
  axis = shape.axis(axis);
  int sum = 0;
  // Children may differ along the axis alone, so the expected shape borrows the child's own size
  // there. {2, 3, 4} and {2, 5, 4} along axis 1 give {2, 8, 4}.
  for(const auto& child : nodes) {
    Shape childShape = child->shape();
    int d = childShape.dim(axis);
    Shape expected = shape;
    expected.set(axis, d);
    ABORT_IF(childShape != expected, "Child shapes {} and {} cannot be concatenated along axis {}", shape, childShape,
             givenAxis);
    sum += d;
  }
  shape.set(axis, sum);
  return shape;
}

void ConcatenateNodeOp::forward() {
  std::vector<Tensor> inputs;
  inputs.reserve(children_.size());
  for(const auto& child : children_)
    inputs.push_back(child->val());
  // The stored axis is non-negative, so this test means the last axis, which has a kernel of its
  // own. backward() must branch the same way for the split to undo the join.
  if(static_cast<int>(val()->shape().size()) == axis_ + 1)
    cpu::Concatenate1(val(), inputs);
  else
    cpu::ConcatenateContiguous(val(), inputs, axis_);
}

void ConcatenateNodeOp::backward() {
  std::vector<Tensor> grads;
  grads.reserve(children_.size());
  // The gradients are gathered in the order of the children, which is the order of the pieces in
  // the value. Each is created before its handle is taken, since one call fills them all.
  for(const auto& child : children_) {
    child->setZeroAdjoint();
    grads.push_back(child->grad());
  }
  if(static_cast<int>(grad()->shape().size()) == axis_ + 1)
    cpu::Split1(grads, grad());
  else
    cpu::SplitContiguous(grads, grad(), axis_);
}

std::size_t ConcatenateNodeOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, static_cast<std::int32_t>(axis_));
  return h;
}

bool ConcatenateNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<ConcatenateNodeOp>(node);
  return other && axis_ == other->axis_;
}

LayerNormalizationOp::LayerNormalizationOp(const std::vector<Expr>& nodes, float eps) : NaryNodeOp(nodes), eps_(eps) {}

// Children are x, the gain and perhaps a bias; an empty tensor handle stands for a missing bias.
NodeOps LayerNormalizationOp::forwardOps() {
  return {[this]() {
    Tensor beta = children_.size() == 3 ? child(2)->val() : Tensor();
    cpu::LayerNormalization(val(), child(0)->val(), child(1)->val(), beta, eps_);
  }};
}

NodeOps LayerNormalizationOp::backwardOps() {
  // One closure for all children, run when x is trainable; gain and bias may be constants without a
  // gradient of their own, so theirs is made (zero) rather than written through a null handle.
  return {[this]() {
    const bool withBeta = children_.size() == 3;
    for(std::size_t i = 1; i < children_.size(); ++i)
      child(i)->setZeroAdjoint();
    Tensor beta = withBeta ? child(2)->val() : Tensor();
    Tensor betaGrad = withBeta ? child(2)->grad() : Tensor();
    // The kernel takes the normalised value as well as the input, and the bias handles are either
    // both set or both empty.
    LayerNormalizationGrad(graph()->allocator(), child(0)->grad(), child(1)->grad(), betaGrad, grad(), val(),
                           child(0)->val(), child(1)->val(), beta, eps_);
  }};
}

// Epsilon is part of the result, so nodes that differ in it must not be merged.
std::size_t LayerNormalizationOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, eps_);
  return h;
}

bool LayerNormalizationOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<LayerNormalizationOp>(node);
  return other && eps_ == other->eps_;
}

// Takes x, a residual, a gain and perhaps a bias, and normalises x plus the residual without a
// separate node for the sum. The shapes must be identical, as neither is broadcast.
LayerNormalizationOfSumOp::LayerNormalizationOfSumOp(const ExprList& nodes, float eps)
    : NaryNodeOp(nodes), eps_(eps) {
  ABORT_IF(nodes.size() < 3 || nodes[0]->shape() != nodes[1]->shape(),
           "Normalising a sum needs x and a residual of one shape, a gain and perhaps a bias");
  matchOrAbort<float>(valueType());
}

void LayerNormalizationOfSumOp::runForward() {
  // The residual shifts the later children by one against the plain normalisation: the gain is
  // child 2 and the bias child 3.
  Tensor beta = children_.size() == 4 ? child(3)->val() : Tensor();
  cpu::LayerNormalizationOfSum(val(), child(0)->val(), child(1)->val(), child(2)->val(), beta, eps_);
}

NodeOps LayerNormalizationOfSumOp::forwardOps() {
  return {[this]() { runForward(); }};
}

// The abort lies inside the closure, so asking for the list is harmless and only running it fails.
NodeOps LayerNormalizationOfSumOp::backwardOps() {
  return {[]() { ABORT("The normalisation of a sum in one node has no gradient"); }};
}

std::size_t LayerNormalizationOfSumOp::hash() {
  std::size_t h = NaryNodeOp::hash();
  hashing::hashCombine(h, eps_);
  return h;
}

bool LayerNormalizationOfSumOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  auto other = nodeAs<LayerNormalizationOfSumOp>(node);
  return other && eps_ == other->eps_;
}

HighwayNodeOp::HighwayNodeOp(const std::vector<Expr>& nodes) : NaryNodeOp(nodes) {}

NodeOps HighwayNodeOp::forwardOps() {
  return {[this]() { cpu::Highway(val(), child(0)->val(), child(1)->val(), child(2)->val()); }};
}

// A single closure in the first child's place serves all three. The other two gradients are
// therefore created here before the kernel writes to them.
NodeOps HighwayNodeOp::backwardOps() {
  return {[this]() {
    child(1)->setZeroAdjoint();
    child(2)->setZeroAdjoint();
    HighwayGrad(child(0)->grad(), child(1)->grad(), child(2)->grad(), child(0)->val(), child(1)->val(), child(2)->val(),
                grad());
  }};
}

}  // namespace valtren
