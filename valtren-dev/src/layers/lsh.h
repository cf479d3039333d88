#pragma once

// Approximate output search: for every input row only the k weight rows that a locality-sensitive
// hash deems nearest get a score; every other column holds the lowest float.

#include "graph/expression_graph.h"

namespace valtren {

class LSH {
public:
  LSH(int k, int nbits) : k_(k), nbits_(nbits) {}

  // input {..., D}, weights {V, D} (one row per candidate), bias {1, V} or null: result {..., V}.
  Expr apply(Expr input, Expr weights, Expr bias);

private:
  int k_;
  int nbits_;
};

}  // namespace valtren
