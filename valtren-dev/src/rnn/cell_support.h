#pragma once

// Small pieces the cells share: joining their inputs and the cached zero input of steps that
// have none.

#include "graph/expression_graph.h"
#include "graph/expression_operators.h"
#include "graph/node_initializers.h"

#include <vector>

namespace valtren {
namespace rnn {

inline Expr joinInputs(const std::vector<Expr>& inputs) {
  return inputs.size() > 1 ? concatenate(inputs, -1) : inputs[0];
}

// A zero constant shaped like `like`, kept while the shape stays the same.
inline Expr zeroInputLike(Expr& cache, Expr like) {
  if(!cache || cache->shape() != like->shape())
    cache = like->graph()->constant(like->shape(), inits::fromValue(0.f));
  return cache;
}

}  // namespace rnn
}  // namespace valtren
