#pragma once

// Small pieces the cells share: joining their inputs, their dropout masks and layer-normalisation
// gains, the dropped-out products with the input and the state, and the cached zero input of
// steps that have none.

#include "graph/expression_graph.h"
#include "graph/expression_operators.h"
#include "graph/node_initializers.h"

#include <string>
#include <vector>

namespace valtren {
namespace rnn {

inline Expr joinInputs(const std::vector<Expr>& inputs) {
  return inputs.size() > 1 ? concatenate(inputs, -1) : inputs[0];
}

// Masks of the input (only when the cell has one) and of the state; none without dropout.
inline void makeDropoutMasks(ExpressionGraph& graph, float dropout, int dimInput, int dimState, Expr& maskX,
                             Expr& maskS) {
  if(dropout > 0.f) {
    if(dimInput)
      maskX = graph.dropoutMask(dropout, {1, dimInput});
    maskS = graph.dropoutMask(dropout, {1, dimState});
  }
}

// Gains "_gamma1" of the input product (only when the cell has an input) and "_gamma2" of the
// state product, `width` wide.
inline void makeLayerNormGains(ExpressionGraph& graph, const std::string& prefix, int dimInput, int width,
                               Expr& gamma1, Expr& gamma2) {
  if(dimInput)
    gamma1 = graph.param(prefix + "_gamma1", {1, width}, inits::fromValue(1.f));
  gamma2 = graph.param(prefix + "_gamma2", {1, width}, inits::fromValue(1.f));
}

// (x * mask) M, or x M without a mask.
inline Expr droppedProduct(Expr x, Expr mask, Expr M) {
  return dot(mask ? x * mask : x, M);
}

// The input side of the cells with one product: the joined inputs, dropped out, times W and
// optionally layer-normalised with `gamma`.
inline std::vector<Expr> mapInputs(const std::vector<Expr>& inputs, Expr mask, Expr W, bool norm, Expr gamma) {
  if(inputs.empty())
    return {};
  Expr xW = droppedProduct(joinInputs(inputs), mask, W);
  if(norm)
    xW = layerNorm(xW, gamma, nullptr, 1e-9f);
  return {xW};
}

// A zero constant shaped like `like`, kept while the shape stays the same.
inline Expr zeroInputLike(Expr& cache, Expr like) {
  if(!cache || cache->shape() != like->shape())
    cache = like->graph()->constant(like->shape(), inits::fromValue(0.f));
  return cache;
}

}  // namespace rnn
}  // namespace valtren
