/*
 * Scores output words approximately, in two graph nodes: search finds k candidate ids per input
 * row, and affine computes exact scores for just those ids. Both do their work in forward
 * functions, when the input and weight values exist, and the index is built there on first need.
 * The forward functions hold a bare this pointer, so the LSH object must outlive every run of the
 * graph.
 */
#include "layers/lsh.h"

#include "common/logging.h"
#include "common/types.h"
#include "graph/expression_operators.h"
#include "tensors/cpu/blas.h"

#include <faiss/IndexLSH.h>

#include <vector>

namespace valtren {

LSH::LSH(int k, int nbits) : k_(k), nbits_(nbits) {
  ABORT_IF(k < 1 || nbits < 1, "output-approx-knn needs a positive candidate count and hash size, got {} and {}", k,
           nbits);
}

LSH::~LSH() = default;

Expr LSH::apply(Expr input, Expr weights, Expr bias) {
  return affine(search(input, weights), input, weights, bias);
}

void LSH::buildIndex(Expr values, int dim) {
  LOG(info, "Building LSH index for vector dim {} and with hash size {} bits", dim, nbits_);
  // Rotating only helps when the code length differs from the vector length.
  auto index = std::make_shared<faiss::IndexLSH>(dim, nbits_, /*rotate_data=*/dim != nbits_, /*train_thresholds=*/false);
  // Leading axes are flattened, so faiss numbers the weight rows from 0 and its labels can be used
  // directly as word ids.
  faiss::Index::idx_t rows = static_cast<faiss::Index::idx_t>(values->shape().elements() / dim);
  const float* data = values->val()->data<float>();
  index->train(rows, data);
  index->add(rows, data);
  index_ = index;
  // Remembered so that search rebuilds the index only when it is handed a weights node with
  // another hash.
  weightsHash_ = values->hash();
}

Expr LSH::search(Expr query, Expr values) {
  ABORT_IF(query->graph()->getDeviceId().type == DeviceType::gpu,
           "LSH index (--output-approx-knn) currently not implemented for GPU");
  Shape shape = query->shape();
  // Only the last axis changes: a query of {1, 20, 8, 512} with k = 100 gives ids of {1, 20, 8,
  // 100}, from 160 query rows.
  shape.set(-1, k_);
  auto forward = [this](Expr out, const std::vector<Expr>& inputs) {
    Expr q = inputs[0];
    Expr v = inputs[1];
    int dim = v->shape()[-1];
    if(!index_ || v->hash() != weightsHash_)
      buildIndex(v, dim);
    faiss::Index::idx_t qRows = static_cast<faiss::Index::idx_t>(q->shape().elements() / dim);
    std::vector<float> distances(static_cast<std::size_t>(qRows) * k_, 0.f);
    std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(qRows) * k_, 0);
    index_->search(qRows, q->val()->data<float>(), k_, distances.data(), labels.data());
    // With fewer indexed rows than k the index pads with -1, which names no word.
    std::uint32_t* ids = out->val()->data<std::uint32_t>();
    faiss::Index::idx_t rows = index_->ntotal;
    for(std::size_t i = 0; i < labels.size(); ++i)
      ids[i] = labels[i] >= 0 && labels[i] < rows ? static_cast<std::uint32_t>(labels[i]) : NO_CANDIDATE;
  };
  return lambda({query, values}, shape, Type::uint32, forward);
}

Expr LSH::affine(Expr ids, Expr input, Expr weights, Expr bias) {
  Shape shape = input->shape();
  // The vocabulary size comes from axis -2, so the weights must hold one row per word and not be
  // transposed.
  shape.set(-1, weights->shape()[-2]);
  std::vector<Expr> children = {ids, input, weights};
  // A missing bias is left out of the children, and the forward function recognises this by the
  // number of inputs.
  if(bias)
    children.push_back(bias);
  auto forward = [this](Expr out, const std::vector<Expr>& inputs) {
    Expr idsNode = inputs[0], in = inputs[1], w = inputs[2];
    Expr b = inputs.size() > 3 ? inputs[3] : nullptr;
    float* o = out->val()->data<float>();
    std::size_t total = out->shape().elements();
    float lowest = NumericLimits<float>(out->valueType()).lowest;
    for(std::size_t i = 0; i < total; ++i)
      o[i] = lowest;
    int dimIn = in->shape()[-1];
    std::size_t words = static_cast<std::size_t>(out->shape()[-1]);
    std::size_t rows = total / words;
    const std::uint32_t* cand = idsNode->val()->data<std::uint32_t>();
    const float* x = in->val()->data<float>();
    const float* wd = w->val()->data<float>();
    const float* bd = b ? b->val()->data<float>() : nullptr;
    for(std::size_t r = 0; r < rows; ++r) {
      for(int j = 0; j < k_; ++j) {
        std::uint32_t id = cand[r * k_ + j];
        // NO_CANDIDATE is the largest 32-bit value and ends up here too. Without the skip, the
        // write would land outside the row.
        if(id >= words)
          continue;
        float& entry = o[r * words + id];
        // The bias must replace the lowest value before the product, since sgemm runs with beta 1
        // and adds to what is there. For r = 2, id = 7 and 1000 words, entry is o[2007] and
        // becomes bd[7] plus the dot product of input row 2 and weight row 7.
        entry = bd ? bd[id] : 0.f;
        cpu::blas::sgemm(false, true, 1, 1, dimIn, 1.f, x + r * dimIn, dimIn, wd + std::size_t(id) * dimIn, dimIn, 1.f,
                         &entry, 1);
      }
    }
  };
  return lambda(children, shape, input->valueType(), forward);
}

}  // namespace valtren
