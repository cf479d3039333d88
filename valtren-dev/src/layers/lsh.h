#pragma once

// Approximate output search: for every input row only the k weight rows that a locality-sensitive
// hash deems nearest get a score; every other column holds the lowest float, so the softmax gives
// it nothing. The index is built on the first forward pass and kept while the weights node stays.

#include "graph/expression_graph.h"

#include <cstddef>
#include <memory>

namespace faiss {
struct IndexLSH;
}

namespace valtren {

class LSH {
public:
  LSH(int k, int nbits);
  ~LSH();

  // input {..., D}, weights {V, D} (one row per word), bias {V} or null: result {..., V}.
  Expr apply(Expr input, Expr weights, Expr bias);
  // Candidate ids {..., k} (uint32); a candidate the index could not fill is NO_CANDIDATE.
  Expr search(Expr query, Expr values);
  Expr affine(Expr ids, Expr input, Expr weights, Expr bias);

  static constexpr std::uint32_t NO_CANDIDATE = 0xFFFFFFFFu;

private:
  void buildIndex(Expr values, int dim);

  std::shared_ptr<faiss::IndexLSH> index_;
  std::size_t weightsHash_{0};
  int k_;
  int nbits_;
};

}  // namespace valtren
