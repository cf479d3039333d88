#pragma once

// The operators networks are written in. Each builds one node (or a short composition), registers
// it with the graph of its first operand and returns it; values appear only when the graph runs.
// Where an operation is neutral (a scalar 0 or 1, an unchanged shape or type, a reduction over an
// axis of length 1) the operand itself is returned and nothing is built.

#include "common/shape.h"
#include "common/types.h"
#include "graph/chainable.h"
#include "graph/expression_graph.h"
#include "graph/lambda_node.h"
#include "graph/node_operators_binary.h"
#include "graph/node_operators_unary.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace valtren {

namespace detail {
ExpressionGraph* graphOfNewNode(const Expr& node);
}

// Builds a node of class T from its constructor's arguments and hands it to its graph, which
// returns either this node or an equal one it already holds (the new one is then dropped).
template <class T, typename... Args> Expr Expression(Args&&... args) {
  Expr node(new T(std::forward<Args>(args)...));
  return detail::graphOfNewNode(node)->add(node);
}

// ---- element-wise arithmetic, comparison, activations -------------------------------------------

Expr operator+(Expr a, Expr b);
Expr operator-(Expr a, Expr b);
Expr operator*(Expr a, Expr b);
Expr operator/(Expr a, Expr b);
Expr operator-(Expr a);

Expr operator+(Expr a, float s);
Expr operator-(Expr a, float s);
Expr operator-(float s, Expr a);
Expr operator*(float s, Expr a);
Expr operator*(Expr a, float s);
Expr operator/(Expr a, float s);

Expr maximum(float s, Expr a);

Expr eq(Expr a, Expr b);
Expr eq(Expr a, float s);

Expr log(Expr a);
Expr exp(Expr a);
Expr sqrt(Expr a, float eps);
Expr square(Expr a);

Expr sigmoid(Expr a);
Expr relu(Expr a);
Expr swish(Expr a);
Expr gelu(Expr a);

// |x| >= c becomes sign(x) * c; c == 0 leaves a untouched.
Expr clip(Expr a, float c);
Expr cast(Expr a, Type type = Type::float32);
// sigmoid(t) * a + (1 - sigmoid(t)) * b, shaped like a.
Expr highway(Expr a, Expr b, Expr t);
// Marks a as a recomputation point for checkpointed training and returns it.
Expr checkpoint(Expr a);

// A node computed by an outside function of the node and its children; never trained through.
Expr lambda(const std::vector<Expr>& nodes, Shape shape, Type type, LambdaNodeFunctor forward);

// Activation choices of the dense layer over its list of projected inputs. Only single-input
// forms exist for plus, relu and swish; the sigmoid and the leaky and parametric rectifiers have
// no list form at all.
Expr plus(const std::vector<Expr>& nodes);
Expr relu(const std::vector<Expr>& nodes);
Expr swish(const std::vector<Expr>& nodes);
Expr sigmoid(const std::vector<Expr>& nodes);
Expr leakyrelu(const std::vector<Expr>& nodes);
Expr prelu(const std::vector<Expr>& nodes);
// tanh of the broadcast sum of all the expressions.
Expr tanh(const std::vector<Expr>& nodes);
Expr tanh(Expr a, Expr b);
Expr tanh(Expr a, Expr b, Expr c);

// ---- matrix products ----------------------------------------------------------------------------
//
// dot and affine go the integer way when the backend asks for 8-bit or 16-bit products or B is
// stored prepared for them, and the float way otherwise (operands clipped by the backend's clip
// value when it is not 0). A float A with a packed B, and any other pair of types, abort.

Expr dot(Expr a, Expr b, bool transA = false, bool transB = false, float scale = 1.f);
// bias is one row added to every row of the product.
Expr affine(Expr a, Expr b, Expr bias, bool transA = false, bool transB = false, float scale = 1.f);
// Whether affine() and dot() in this graph compute each of up to `rows` rows of A apart from the
// others, with the same bits at any fewer rows: float products the packed and few-row kernels
// take at that many rows (the library's sums change with the rows), integer products, at any
// number of rows, with the activations' multipliers stored in the model (one measured over the
// rows at hand changes). With `weights`, only of the products by the parameters named so at the
// start: those of small ones the packed kernel takes at any number of rows.
bool productRowsApart(ExpressionGraph& graph, std::int64_t rows, const std::string& weights = std::string());
// relu(affine(a, b, bias)), in the product's own node in an inference graph (integer products
// included) where its columns come in fours.
Expr affineRelu(Expr a, Expr b, Expr bias);
// Product of every pair of matrices (last two axes) of two stacks; always float.
Expr bdot(Expr a, Expr b, bool transA = false, bool transB = false, float scale = 1.f);
// softmax(bdot(q, k, rows, false, true, scale) + mask) in one node (mask and rows may be null), the
// bits of the three; inference only, and the mask must not widen the scores.
Expr attentionWeights(Expr q, Expr k, Expr mask, float scale, const std::vector<IndexType>* rows = nullptr);
// bdot with B (four axes) taken at `rows` of its axis -4, without copying them out; inference only.
Expr bdot(Expr a, Expr b, const std::vector<IndexType>& rows, bool transA = false, bool transB = false,
          float scale = 1.f);
// S * D for S given in compressed-sparse-row form.
Expr csr_dot(const Shape& S_shape, Expr S_values, Expr S_indices, Expr S_offsets, Expr D);

// The integer chains without a bias, whatever the backend's flags.
Expr dotInt8(Expr a, Expr b, bool transA, bool transB, float scale, bool shifted);
Expr dotInt16(Expr a, Expr b, bool transA, bool transB, float scale);

// ---- indexing, slicing, shapes ------------------------------------------------------------------

// Positions of a along the axis, in the order of a one-dimensional uint32 index expression.
Expr index_select(Expr a, int axis, Expr indices);
Expr index_select(Expr a, int axis, const std::vector<IndexType>& indices);
Expr gather(Expr a, int axis, Expr indices);
// {rows, C} zeros with a's rows {R, C} at the rows `at` (R ascending uint32 indices below rows).
Expr pasteRows(Expr a, Expr at, int rows);

// A view when the slice is one contiguous block of a's memory, a copy otherwise.
Expr slice(Expr a, int axis, Slice slice);
Expr sliceView(Expr a, int axis, Slice slice);
Expr sliceCopy(Expr a, int axis, Slice slice);

Expr reshape(Expr a, Shape shape);
Expr flatten(Expr a);
// Leading axes of length 1 until a has n axes.
Expr atleast_nd(Expr a, std::size_t n);
Expr atleast_3d(Expr a);
Expr atleast_4d(Expr a);

// Exchanges the last two axes.
Expr transpose(Expr a);
// Result axis i is a's axis axes[i].
Expr transpose(Expr a, const std::vector<int>& axes);
Expr swapAxes(Expr a, int axis1, int axis2);

Expr concatenate(const std::vector<Expr>& nodes, int axis);
// history {R0, B, T, D} at `rows` (R of them, each below R0) with step {R, B, S, D} appended
// along axis 2: {R, B, T + S, D}, written in one pass.
Expr rowsAppend(Expr history, const std::vector<IndexType>& rows, Expr step);
// The same with `rows` already in the graph as rowsNode (graph->indices(rows)): the keys and values
// of every layer take one step's rows, from one node.
Expr rowsAppend(Expr history, const std::vector<IndexType>& rows, Expr rowsNode, Expr step);
// A search step's scores per sentence {sentences, 1, hypotheses, words}: log-softmax of logits
// {hypotheses, 1, sentences, words} plus each row's path score (one, or {hypotheses, 1,
// sentences, 1}). The same values as swapAxes(pathScores + logsoftmax(logits), 0, 2), in one node.
Expr logSoftmaxPathScores(Expr pathScores, Expr logits);
// The same from the logits of some rows of {hyps, sentences} only, at `rows` (ascending); the
// other rows are laid out as scores no selection takes.
Expr logSoftmaxPathScores(Expr pathScores, Expr logits, const std::vector<IndexType>& rows, int hyps, int sentences);
// n copies of a joined along axis -4.
Expr repeat(Expr a, std::size_t n);
// a moved by the per-axis offsets, padValue where nothing lands.
Expr shift(Expr a, Shape shift, float padValue = 0.f);

// ---- reductions, softmax, normalisation, losses -------------------------------------------------

Expr sum(Expr a, int axis);
// Over the last axis.
Expr mean(Expr a);
Expr max(Expr a, int axis);
Expr scalar_product(Expr a, Expr b, int axis);
// sum(x * weights) / sum(weights) along the axis.
Expr weighted_average(Expr x, Expr weights, int axis = -3);

Expr softmax(Expr a);
// Columns where the mask is 0 receive probability 0.
Expr softmax(Expr a, Expr mask);
Expr logsoftmax(Expr a);

// Over the last axis; beta may be null.
Expr layerNorm(Expr x, Expr gamma, Expr beta = nullptr, float eps = 1e-9f);
// layerNorm(x + residual, gamma, beta, eps); in an inference graph, over float operands of one
// shape, one node that makes the sum as it normalises.
Expr layerNormOfSum(Expr x, Expr residual, Expr gamma, Expr beta = nullptr, float eps = 1e-9f);
// A layer's blocks as one node each for an inference graph (graph/node_operators_step.h): the
// attention of one query step, layerNormOfSum(affine(heads of softmax(scale q k^T + mask) v, Wo,
// bo), x, gamma, beta, eps) with q = affine(x, Wq, bq); and the filter, layerNormOfSum(affine(
// relu(affine(x, W1, b1)), W2, b2), x, gamma, beta, eps). Null where the graph would not take
// each of those products as a float product by a parameter's packed copy: then the caller builds
// the nodes they stand for.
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
                   const std::vector<IndexType>* keyRows = nullptr);
Expr filterStep(Expr x, Expr W1, Expr b1, Expr W2, Expr b2, Expr gamma, Expr beta, float eps);
// rowsAppend(history, rows, rowsNode, heads of affine(x, W, b)) as one node, x one step {..., 1,
// width} with a row for each of rows; null where that affine would not be a packed product.
Expr appendProjected(Expr history, const std::vector<IndexType>& rows, Expr rowsNode, Expr x, Expr W, Expr b, int heads);

Expr cross_entropy(Expr logits, Expr indices, float labelSmoothing = 0.f);
// -log(1 - p(label)), p the softmax of the logits {time, batch, vocabulary}.
Expr unlikelihood(Expr logits, Expr indices);

}  // namespace valtren
