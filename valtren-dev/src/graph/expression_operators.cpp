#include "graph/expression_operators.h"

#include "common/logging.h"
#include "graph/integer_products.h"
#include "graph/node_initializers.h"
#include "graph/node_operators.h"
#include "graph/node_operators_step.h"
#include "graph/parameters.h"
#include "tensors/backend.h"
#include "tensors/cpu/packed_weights.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace valtren {

namespace detail {

ExpressionGraph* graphOfNewNode(const Expr& node) {
  ExpressionGraph* graph = node->liveGraph();
  ABORT_IF(!graph, "Node of type {} was built after its graph was released", node->type());
  return graph;
}

}  // namespace detail

// ---- element-wise arithmetic, comparison, activations -------------------------------------------
//
// The neutral-scalar tests compare with != so that a NaN scalar still builds its node.

Expr operator+(Expr a, Expr b) { return Expression<PlusNodeOp>(a, b); }
Expr operator-(Expr a, Expr b) { return Expression<MinusNodeOp>(a, b); }
Expr operator*(Expr a, Expr b) { return Expression<MultNodeOp>(a, b); }
Expr operator/(Expr a, Expr b) { return Expression<DivNodeOp>(a, b); }
Expr operator-(Expr a) { return Expression<NegNodeOp>(a); }

Expr operator+(Expr a, float s) {
  if(s != 0.f)
    return Expression<ScalarAddNodeOp>(a, s);
  return a;
}

Expr operator-(Expr a, float s) {
  if(s != 0.f)
    return Expression<ScalarAddNodeOp>(a, -s);
  return a;
}

Expr operator-(float s, Expr a) {
  Expr negated = -a;
  if(s != 0.f)
    return Expression<ScalarAddNodeOp>(negated, s);
  return negated;
}

Expr operator*(float s, Expr a) {
  if(s != 1.f)
    return Expression<ScalarMultNodeOp>(a, s);
  return a;
}

Expr operator*(Expr a, float s) { return s * a; }

Expr operator/(Expr a, float s) {
  // Compared after rounding: a divisor whose reciprocal is 1 in single precision is neutral.
  float reciprocal = 1.f / s;
  if(reciprocal != 1.f)
    return Expression<ScalarMultNodeOp>(a, reciprocal);
  return a;
}

Expr maximum(float s, Expr a) {
  Expr k = a->graph()->constant({1}, inits::fromValue(s));
  return Expression<MaximumNodeOp>(k, a);
}

Expr eq(Expr a, Expr b) { return Expression<CmpNodeOp>(a, b, 0, false); }

Expr eq(Expr a, float s) {
  Expr k = a->graph()->constant({1}, inits::fromValue(s), a->valueType());
  return Expression<CmpNodeOp>(a, k, 0, false);
}

Expr log(Expr a) { return Expression<LogNodeOp>(a); }
Expr exp(Expr a) { return Expression<ExpNodeOp>(a); }
Expr sqrt(Expr a, float eps) { return Expression<SqrtNodeOp>(a, eps); }
Expr square(Expr a) { return Expression<SquareNodeOp>(a); }

Expr sigmoid(Expr a) { return Expression<SigmoidNodeOp>(a); }
Expr relu(Expr a) { return Expression<ReLUNodeOp>(a); }
Expr swish(Expr a) { return Expression<SwishNodeOp>(a, 1.f); }
// x * sigmoid(1.702 x), the usual close fit of the Gaussian error unit.
Expr gelu(Expr a) { return Expression<SwishNodeOp>(a, 1.702f); }

Expr clip(Expr a, float c) {
  if(c != 0.f)
    return Expression<ClipNodeOp>(a, c);
  return a;
}

Expr cast(Expr a, Type type) {
  if(a->valueType() != type)
    return Expression<CastNodeOp>(a, type);
  return a;
}

Expr highway(Expr a, Expr b, Expr t) { return Expression<HighwayNodeOp>(std::vector<Expr>{a, b, t}); }

Expr checkpoint(Expr a) {
  a->markCheckpoint();
  return a;
}

Expr lambda(const std::vector<Expr>& nodes, Shape shape, Type type, LambdaNodeFunctor forward) {
  return Expression<LambdaNodeOp>(nodes, shape, type, std::move(forward));
}

namespace {

const Expr& onlyMember(const std::vector<Expr>& nodes, const char* op) {
  ABORT_IF(nodes.empty(), "{} needs at least one expression", op);
  ABORT_IF(nodes.size() > 1, "Not implemented");
  return nodes[0];
}

}  // namespace

Expr plus(const std::vector<Expr>& nodes) { return onlyMember(nodes, "plus"); }
Expr relu(const std::vector<Expr>& nodes) { return relu(onlyMember(nodes, "relu")); }
Expr swish(const std::vector<Expr>& nodes) { return swish(onlyMember(nodes, "swish")); }
Expr sigmoid(const std::vector<Expr>&) { ABORT("Not implemented"); }
Expr leakyrelu(const std::vector<Expr>&) { ABORT("Not implemented"); }
Expr prelu(const std::vector<Expr>&) { ABORT("Not implemented"); }

Expr tanh(const std::vector<Expr>& nodes) { return Expression<TanhNodeOp>(nodes); }
Expr tanh(Expr a, Expr b) { return tanh(std::vector<Expr>{a, b}); }
Expr tanh(Expr a, Expr b, Expr c) { return tanh(std::vector<Expr>{a, b, c}); }

// ---- matrix products ----------------------------------------------------------------------------

namespace {

enum class ProductPath { int8, int16, floats };

// First matching rule wins: 8-bit before 16-bit, and only B's type decides beyond A being float.
ProductPath choosePath(const Expr& a, const Expr& b, Backend& backend) {
  Type tA = a->valueType();
  Type tB = b->valueType();
  if(isFloatType(tA) && (isFloatType(tB) || isKwantmulType(tB))) {
    // Prepared weights fix their own chain: 16-bit data must never reach the 8-bit kernels.
    if(tB == Type::kwantmul8)
      return ProductPath::int8;
    if(tB == Type::kwantmul16)
      return ProductPath::int16;
    if(backend.isGemmInt8())
      return ProductPath::int8;
    if(backend.isGemmInt16())
      return ProductPath::int16;
    return ProductPath::floats;
  }
  if(isFloatType(tA) && isPackedType(tB))
    ABORT("Packed GEMM is not available in this build");
  ABORT("Combination of types A: {} B: {} not supported", tA, tB);
}

Shape withLastTwoSwapped(Shape shape) {
  int rank = static_cast<int>(shape.size());
  if(rank >= 2)
    std::swap(shape.dim(rank - 1), shape.dim(rank - 2));
  return shape;
}

// The integer chain multiplies whatever it is given, so the widths are compared here, as the float
// nodes do for themselves. A prepared B is stored K x N whatever transB says.
void checkIntegerInnerDims(const Expr& a, const Expr& b, bool transA, bool transB) {
  Shape opA = transA ? withLastTwoSwapped(a->shape()) : a->shape();
  Shape opB = b->shape();
  int rowsB;
  if(isKwantmulType(b->valueType())) {
    int n = opB.dim(-1);
    rowsB = n == 0 ? 0 : opB.elements() / n;
  } else {
    if(transB)
      opB = withLastTwoSwapped(opB);
    rowsB = opB.size() >= 2 ? opB.dim(-2) : opB.dim(-1);
  }
  ABORT_IF(opA.dim(-1) != rowsB, "Matrix product requires inner dimensions to match in {}{} * {}{}", opA, transA, opB,
           transB);
}

}  // namespace

// The float nodes compute with transA set only for two-axis A (leading axes fold into rows), so a
// transposed A is transposed explicitly and the node multiplies it as it stands.
Expr dot(Expr a, Expr b, bool transA, bool transB, float scale) {
  auto backend = a->liveGraph()->getBackend();
  switch(choosePath(a, b, *backend)) {
    case ProductPath::int8:
      return dotInt8(a, b, transA, transB, scale, backend->isGemmShiftedAll());
    case ProductPath::int16:
      return dotInt16(a, b, transA, transB, scale);
    case ProductPath::floats: break;
  }
  float clipValue = backend->clip();
  Expr clippedB = clip(b, clipValue);
  Expr clippedA = clip(a, clipValue);
  if(transA)
    clippedA = transpose(clippedA);
  return Expression<DotNodeOp>(clippedA, clippedB, false, transB, scale);
}

namespace {
Expr maybeRelu(Expr x, bool relu) { return relu ? valtren::relu(x) : x; }

// affine(), with relu (see affineRelu) taking the ReLU in the float product's node where it can.
Expr affineWith(Expr a, Expr b, Expr bias, bool transA, bool transB, float scale, bool relu) {
  ABORT_IF(!bias, "affine() needs a bias; a product without one is built by dot()");
  auto backend = a->liveGraph()->getBackend();
  switch(choosePath(a, b, *backend)) {
    case ProductPath::int8:
      checkIntegerInnerDims(a, b, transA, transB);
      return cpu::integer::integerProduct<Type::int8>(a, b, bias, transA, transB, scale, backend->isGemmShifted(),
                                                      relu);
    case ProductPath::int16:
      checkIntegerInnerDims(a, b, transA, transB);
      return cpu::integer::integerProduct<Type::int16>(a, b, bias, transA, transB, scale, false, relu);
    case ProductPath::floats: break;
  }

  Shape shapeA = transA ? withLastTwoSwapped(a->shape()) : a->shape();
  int width = shapeA.dim(-1);
  ABORT_IF(width == 0, "affine() needs A with a non-empty last axis ({})", shapeA);
  // One row of ones per row of the product, through which training adds the bias and takes its
  // gradient. Inference adds the bias row by row, the same sums, and spares a decoder step a
  // constant node for every product.
  Expr ones;
  if(!a->liveGraph()->isInference())
    ones = a->liveGraph()->constant({shapeA.elements() / width, 1}, inits::fromValue(1.f));

  float clipValue = backend->clip();
  Expr clippedA = clip(a, clipValue);
  Expr clippedB = clip(b, clipValue);
  if(transA)
    clippedA = transpose(clippedA);
  ExprList children = {clippedA, clippedB, bias};
  if(ones)
    children.push_back(ones);
  // The product's node takes the four-lane ReLU as it stores its results, the bits of the ReLU
  // node after it; it has no gradient, and columns not in fours would take the one-lane ReLU.
  const bool fused = relu && a->liveGraph()->isInference()
                     && AffineNodeOp::newShape(clippedA, clippedB, false, transB)[-1] % 4 == 0;
  return maybeRelu(Expression<AffineNodeOp>(children, false, transB, scale, fused), relu && !fused);
}
}  // namespace

bool productRowsApart(ExpressionGraph& graph, std::int64_t rows, const std::string& weights) {
  auto backend = graph.getBackend();
  // Under an integer precision every product of float activations is an integer one (choosePath),
  // whose kernels sum each row apart at any number of rows.
  if(backend->isGemmInt8() || backend->isGemmInt16())
    return backend->isPrecomputedAlpha();
  const auto& byType = graph.paramsByElementType();
  if(!backend->isPrecomputedAlpha())
    for(const auto& kv : byType)
      if(isKwantmulType(kv.first) && kv.second->size() > 0)
        return false;
  if(cpu::packedProdServes(rows))
    return true;
  // The packed kernel still takes products by small float weights at any number of rows.
  if(weights.empty())
    return false;
  const std::string& space = graph.getNamespace();
  const std::string name = space.empty() ? weights : space + "::" + weights;
  bool any = false;
  for(const auto& kv : byType) {
    const auto& named = kv.second->getMap();
    for(auto it = named.lower_bound(name); it != named.end() && it->first.compare(0, name.size(), name) == 0; ++it) {
      any = true;
      const Shape& shape = it->second->shape();
      if(isFloatType(kv.first) && shape.size() == 2 && !cpu::packedProdServes(rows, shape[0], shape[1]))
        return false;
    }
  }
  return any;
}

Expr affine(Expr a, Expr b, Expr bias, bool transA, bool transB, float scale) {
  return affineWith(a, b, bias, transA, transB, scale, false);
}

Expr affineRelu(Expr a, Expr b, Expr bias) { return affineWith(a, b, bias, false, false, 1.f, true); }

Expr bdot(Expr a, Expr b, bool transA, bool transB, float scale) {
  return Expression<DotBatchedNodeOp>(a, b, transA, transB, scale);
}

Expr bdot(Expr a, Expr b, const std::vector<IndexType>& rows, bool transA, bool transB, float scale) {
  return Expression<DotBatchedNodeOp>(a, b, rows, transA, transB, scale);
}

Expr attentionWeights(Expr q, Expr k, Expr mask, float scale, const std::vector<IndexType>* rows) {
  return Expression<DotBatchedNodeOp>(q, k, mask, rows, scale, DotBatchedNodeOp::SoftmaxOfScores{});
}

Expr csr_dot(const Shape& S_shape, Expr S_values, Expr S_indices, Expr S_offsets, Expr D) {
  return Expression<CSRDotNodeOp>(S_shape, S_values, S_indices, S_offsets, D, false, false);
}

Expr dotInt8(Expr a, Expr b, bool transA, bool transB, float scale, bool shifted) {
  checkIntegerInnerDims(a, b, transA, transB);
  return cpu::integer::integerProduct<Type::int8>(a, b, nullptr, transA, transB, scale, shifted);
}

Expr dotInt16(Expr a, Expr b, bool transA, bool transB, float scale) {
  checkIntegerInnerDims(a, b, transA, transB);
  return cpu::integer::integerProduct<Type::int16>(a, b, nullptr, transA, transB, scale, false);
}

// ---- indexing, slicing, shapes ------------------------------------------------------------------

Expr index_select(Expr a, int axis, Expr indices) {
  ABORT_IF(indices->shape().size() != 1, "Indices must be a 1D tensor");
  if(a->shape().size() == 2) {
    if(axis == 0 || axis == -2)
      return Expression<RowsNodeOp>(a, indices);
    if(axis == 1 || axis == -1)
      return Expression<ColsNodeOp>(a, indices);
  }
  Shape indicesShape;
  indicesShape.resize(a->shape().size());
  indicesShape.set(axis, indices->shape()[0]);
  return gather(a, axis, reshape(indices, indicesShape));
}

Expr index_select(Expr a, int axis, const std::vector<IndexType>& indices) {
  return index_select(a, axis, a->graph()->indices(indices));
}

Expr gather(Expr a, int axis, Expr indices) { return Expression<GatherNodeOp>(a, axis, indices); }

Expr pasteRows(Expr a, Expr at, int rows) { return Expression<PasteRowsNodeOp>(a, at, rows); }

Expr slice(Expr a, int axis, Slice s) {
  const Shape& shape = a->shape();
  axis = shape.axis(axis);
  const int d = shape.dim(axis);
  // The single position -1 is written (-1, 0): the last position, not an empty range.
  if(s.begin == -1 && s.end == 0)
    s.end = Slice::END;
  s = shape.normalizeSlice(s, axis);

  if(s.begin == 0 && s.end == d && s.stride == 1)
    return a;
  if(s.stride != 1)
    return sliceCopy(a, axis, s);
  // Only with every leading axis 1 is the range one block of a's memory.
  for(int i = 0; i < axis; ++i)
    if(shape[i] != 1)
      return sliceCopy(a, axis, s);
  return sliceView(a, axis, s);
}

Expr sliceView(Expr a, int axis, Slice s) { return Expression<SliceViewNodeOp>(a, axis, s); }

Expr sliceCopy(Expr a, int axis, Slice s) {
  const Shape& shape = a->shape();
  axis = shape.axis(axis);
  const int d = shape.dim(axis);
  s = shape.normalizeSlice(s, axis);
  ABORT_IF(s.stride < 0, "Negative strides are not supported yet");
  ABORT_IF(s.stride == 0, "Slices with stride 0 are not allowed");
  ABORT_IF(s.begin == s.end, "Empty slices are not allowed");
  ABORT_IF(s.begin < 0 || s.begin > s.end || s.end > d, "Slice from {} to {} does not lie within axis {} of {}",
           s.begin, s.end, axis, shape);

  std::vector<IndexType> positions;
  positions.reserve(static_cast<std::size_t>((s.end - s.begin - 1) / s.stride + 1));
  for(std::int64_t p = s.begin; p < s.end; p += s.stride)
    positions.push_back(static_cast<IndexType>(p));
  return gather(a, axis, a->graph()->indices(positions, a, axis));
}

Expr reshape(Expr a, Shape shape) {
  if(a->shape() == shape)
    return a;
  // A view of a view shows the first one's child: a decoder step reshapes what the step before
  // reshaped, and back at that child's shape no node is needed at all.
  if(const Expr* viewed = a->reshapedChild()) {
    if((*viewed)->shape() == shape)
      return *viewed;
    return Expression<ReshapeNodeOp>(*viewed, shape);
  }
  return Expression<ReshapeNodeOp>(a, shape);
}

Expr flatten(Expr a) { return Expression<ReshapeNodeOp>(a, Shape({a->shape().elements()})); }

Expr atleast_nd(Expr a, std::size_t n) {
  const Shape& shape = a->shape();
  if(shape.size() >= n)
    return a;
  Shape raised;
  raised.resize(n);
  std::size_t lead = n - shape.size();
  for(std::size_t i = 0; i < shape.size(); ++i)
    raised.set(static_cast<int>(lead + i), shape[static_cast<int>(i)]);
  return reshape(a, raised);
}

Expr atleast_3d(Expr a) { return atleast_nd(a, 3); }
Expr atleast_4d(Expr a) { return atleast_nd(a, 4); }

Expr transpose(Expr a) {
  int rank = static_cast<int>(a->shape().size());
  std::vector<int> axes(rank);
  for(int i = 0; i < rank; ++i)
    axes[i] = i;
  if(rank >= 2)
    std::swap(axes[rank - 1], axes[rank - 2]);
  return transpose(a, axes);
}

Expr transpose(Expr a, const std::vector<int>& axes) {
  // Checks the axes as the node does (aborting on anything but a permutation).
  Shape permuted = TransposeNodeOp::newShape(a, axes);
  // A permutation that keeps the axes longer than 1 in their order moves no element: a decoder
  // step's heads are split and merged this way at every layer, and a reshape copies nothing.
  const Shape& shape = a->shape();
  const int rank = static_cast<int>(shape.size());
  int lastLong = -1;
  for(int axis : axes) {
    axis = axis < 0 ? axis + rank : axis;
    if(shape[axis] == 1)
      continue;
    if(axis < lastLong)
      return Expression<TransposeNodeOp>(a, axes);
    lastLong = axis;
  }
  return reshape(a, permuted);
}

Expr swapAxes(Expr a, int axis1, int axis2) {
  const Shape& shape = a->shape();
  axis1 = shape.axis(axis1);
  axis2 = shape.axis(axis2);
  // Range check (aborts) before either axis indexes the permutation.
  (void)shape.dim(axis1);
  (void)shape.dim(axis2);
  std::vector<int> axes(shape.size());
  for(std::size_t i = 0; i < axes.size(); ++i)
    axes[i] = static_cast<int>(i);
  std::swap(axes[axis1], axes[axis2]);
  return transpose(a, axes);
}

Expr concatenate(const std::vector<Expr>& nodes, int axis) { return Expression<ConcatenateNodeOp>(nodes, axis); }

Expr rowsAppend(Expr history, const std::vector<IndexType>& rows, Expr step) {
  return rowsAppend(history, rows, nullptr, step);
}

namespace {
// The rows' node for appending to a history, rowsNode when given. The rows are checked here as well
// as in the kernel: a stale index fails where the decoder builds the step.
Expr historyRowsNode(const Expr& history, const std::vector<IndexType>& rows, const Expr& rowsNode) {
  auto historyRows = static_cast<IndexType>(history->shape().size() == 4 ? history->shape()[0] : 0);
  for(IndexType r : rows)
    ABORT_IF(r >= historyRows, "Row index {} is out of range for a history of {} rows", r, historyRows);
  return rowsNode ? rowsNode : history->liveGraph()->indices(rows);
}
}  // namespace

Expr rowsAppend(Expr history, const std::vector<IndexType>& rows, Expr rowsNode, Expr step) {
  return Expression<RowsAppendNodeOp>(history, historyRowsNode(history, rows, rowsNode), step);
}

Expr logSoftmaxPathScores(Expr pathScores, Expr logits) {
  return Expression<LogSoftmaxPathScoresNodeOp>(pathScores, logits);
}

Expr logSoftmaxPathScores(Expr pathScores, Expr logits, const std::vector<IndexType>& rows, int hyps, int sentences) {
  return Expression<LogSoftmaxPathScoresNodeOp>(pathScores, logits, logits->liveGraph()->indices(rows), hyps,
                                                sentences);
}

Expr repeat(Expr a, std::size_t n) {
  if(n == 1)
    return a;
  return concatenate(std::vector<Expr>(n, a), -4);
}

Expr shift(Expr a, Shape shift, float padValue) { return Expression<ShiftNodeOp>(a, shift, padValue); }

// ---- reductions, softmax, normalisation, losses -------------------------------------------------

Expr sum(Expr a, int axis) {
  if(a->shape().dim(axis) == 1)
    return a;
  return Expression<ReduceNodeOp>(a, axis, ReductionOpCode::sum);
}

Expr mean(Expr a) {
  if(a->shape().dim(-1) == 1)
    return a;
  return Expression<ReduceNodeOp>(a, -1, ReductionOpCode::mean);
}

Expr max(Expr a, int axis) {
  if(a->shape().dim(axis) == 1)
    return a;
  return Expression<ReduceNodeOp>(a, axis, ReductionOpCode::max);
}

Expr scalar_product(Expr a, Expr b, int axis) { return Expression<ScalarProductNodeOp>(a, b, axis); }

Expr weighted_average(Expr x, Expr weights, int axis) {
  Expr numerator = scalar_product(x, weights, axis);
  Expr denominator = sum(weights, axis);
  return Expression<DivNodeOp>(numerator, denominator);
}

Expr softmax(Expr a) { return Expression<SoftmaxNodeOp>(a); }

Expr softmax(Expr a, Expr mask) {
  // Half the lowest value keeps a + term finite while exp() of it is 0 after the max is removed.
  NumericLimits<float> limits(a->valueType());
  float lowest = limits.lowest * 0.5f;
  Expr term = 1.f - mask;
  if(lowest != 1.f)
    term = Expression<ScalarMultNodeOp>(term, lowest);
  return softmax(Expression<PlusNodeOp>(a, term));
}

Expr logsoftmax(Expr a) { return Expression<LogSoftmaxNodeOp>(a); }

Expr layerNorm(Expr x, Expr gamma, Expr beta, float eps) {
  std::vector<Expr> nodes = {x, gamma};
  if(beta)
    nodes.push_back(beta);
  return Expression<LayerNormalizationOp>(nodes, eps);
}

Expr layerNormOfSum(Expr x, Expr residual, Expr gamma, Expr beta, float eps) {
  if(!x->liveGraph()->isInference() || x->shape() != residual->shape() || x->valueType() != Type::float32
     || residual->valueType() != Type::float32)
    return layerNorm(x + residual, gamma, beta, eps);
  ExprList nodes = {x, residual, gamma};
  if(beta)
    nodes.push_back(beta);
  return Expression<LayerNormalizationOfSumOp>(nodes, eps);
}

namespace {
// Whether an inference graph's affine node of `rows` rows by W {k, n} and b would multiply them
// by W's packed copy: the facts the node's own run decides that by, and no clipping before it.
bool packedAffine(ExpressionGraph& graph, const Expr& W, const Expr& b, std::int64_t rows, int k, int n) {
  auto backend = graph.getBackend();
  if(!graph.isInference() || backend->isGemmInt8() || backend->isGemmInt16() || backend->clip() != 0.f)
    return false;
  if(!W || !b || W->valueType() != Type::float32 || b->valueType() != Type::float32 || !nodeAs<ParamNode>(W))
    return false;
  return W->shape() == Shape({k, n}) && static_cast<std::int64_t>(b->shape().elements()) == n
         && cpu::packedProdServes(rows, k, n);
}

bool normalises(const Expr& gamma, const Expr& beta, int width) {
  for(const Expr& p : {gamma, beta})
    if(!p || p->valueType() != Type::float32 || static_cast<std::int64_t>(p->shape().elements()) != width)
      return false;
  return true;
}
}  // namespace

Expr attentionStep(Expr x,
                   Expr Wq,
                   Expr bq,
                   Expr keys,
                   Expr values,
                   Expr mask,
                   int heads,
                   float scale,
                   Expr Wo,
                   Expr bo,
                   Expr gamma,
                   Expr beta,
                   float eps,
                   const std::vector<IndexType>* keyRows) {
  ExpressionGraph& graph = *x->liveGraph();
  const Shape& shape = x->shape();
  if(x->valueType() != Type::float32 || shape.size() < 2 || shape[-2] != 1 || heads < 1 || shape[-1] % heads != 0)
    return nullptr;
  const int width = shape[-1], depth = width / heads;
  const std::int64_t rows = static_cast<std::int64_t>(shape.elements()) / width;
  if(!packedAffine(graph, Wq, bq, rows, width, width) || !packedAffine(graph, Wo, bo, rows, width, width)
     || !normalises(gamma, beta, width))
    return nullptr;
  const Shape& k = keys->shape();
  if(keys->valueType() != Type::float32 || values->valueType() != Type::float32 || k.size() != 4 || k[-1] != depth
     || depth == 0 || k[-2] == 0 || values->shape() != k)
    return nullptr;
  // The queries' matrices repeat the keys' (picked) ones, as the attention's own products broadcast.
  const std::int64_t queryMatrices = rows * heads;
  const std::int64_t keyMatrices = keyRows ? static_cast<std::int64_t>(keyRows->size()) * k[-3] : k[-4] * k[-3];
  if(keyMatrices == 0 || queryMatrices % keyMatrices != 0)
    return nullptr;
  const Shape scores({static_cast<int>(rows), heads, 1, k[-2]});
  if(mask && (mask->valueType() != Type::float32 || Shape::broadcast({scores, mask->shape()}) != scores))
    return nullptr;
  ExprList children = {x, Wq, bq, keys, values, Wo, bo, gamma, beta};
  if(mask)
    children.push_back(mask);
  return Expression<AttentionStepNodeOp>(children, heads, scale, eps, keyRows);
}

Expr filterStep(Expr x, Expr W1, Expr b1, Expr W2, Expr b2, Expr gamma, Expr beta, float eps) {
  ExpressionGraph& graph = *x->liveGraph();
  const Shape& shape = x->shape();
  if(x->valueType() != Type::float32 || shape.size() < 1 || shape[-1] == 0 || !W1 || W1->shape().size() != 2)
    return nullptr;
  const int width = shape[-1], inner = W1->shape()[-1];
  const std::int64_t rows = static_cast<std::int64_t>(shape.elements()) / width;
  // The first product takes the ReLU as it stores its results only over columns in fours.
  if(inner % 4 != 0 || !packedAffine(graph, W1, b1, rows, width, inner)
     || !packedAffine(graph, W2, b2, rows, inner, width) || !normalises(gamma, beta, width))
    return nullptr;
  return Expression<FilterStepNodeOp>(ExprList{x, W1, b1, W2, b2, gamma, beta}, eps);
}

Expr appendProjected(Expr history, const std::vector<IndexType>& rows, Expr rowsNode, Expr x, Expr W, Expr b, int heads) {
  const Shape& shape = x->shape();
  const Shape& h = history->shape();
  if(x->valueType() != Type::float32 || history->valueType() != Type::float32 || shape.size() < 2 || shape[-2] != 1
     || heads < 1 || shape[-1] % heads != 0 || h.size() != 4 || h[1] != heads || h[3] != shape[-1] / heads)
    return nullptr;
  const int width = shape[-1];
  const std::int64_t stepRows = static_cast<std::int64_t>(shape.elements()) / width;
  if(stepRows != static_cast<std::int64_t>(rows.size()) || !packedAffine(*x->liveGraph(), W, b, stepRows, width, width))
    return nullptr;
  return Expression<AppendProjectedNodeOp>(ExprList{history, historyRowsNode(history, rows, rowsNode), x, W, b}, heads);
}

Expr cross_entropy(Expr logits, Expr indices, float labelSmoothing) {
  return Expression<CrossEntropyNodeOp>(logits, indices, labelSmoothing, Type::float32);
}

Expr unlikelihood(Expr logits, Expr indices) {
  int dimTime = logits->shape()[-3];
  int dimBatch = logits->shape()[-2];
  Expr labels = reshape(indices, {1, dimTime, dimBatch, 1});
  // The labels carry four axes; logits {time, batch, vocabulary} get the leading one as well, so
  // that the gather sees equal ranks.
  Expr probs = softmax(atleast_4d(logits));
  return -log(gather(1.f - probs, -1, labels));
}

}  // namespace valtren
