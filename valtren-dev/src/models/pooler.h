#pragma once

// Sentence vectors from encoder states: the masked maximum over positions, the first position,
// and the cosine similarity of two sentences (or, for ranking, similarities against negatives).

#include "models/classifier_base.h"

namespace valtren {

class MaxPooler : public PoolerBase {
public:
  using PoolerBase::PoolerBase;
  std::vector<Expr> apply(std::shared_ptr<ExpressionGraph> graph,
                          std::shared_ptr<data::CorpusBatch> batch,
                          const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

class SlicePooler : public PoolerBase {
public:
  using PoolerBase::PoolerBase;
  std::vector<Expr> apply(std::shared_ptr<ExpressionGraph> graph,
                          std::shared_ptr<data::CorpusBatch> batch,
                          const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

class SimPooler : public PoolerBase {
public:
  using PoolerBase::PoolerBase;
  std::vector<Expr> apply(std::shared_ptr<ExpressionGraph> graph,
                          std::shared_ptr<data::CorpusBatch> batch,
                          const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

}  // namespace valtren
