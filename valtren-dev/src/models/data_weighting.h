#pragma once

// Training weights of sentences or target words, as the graph constant a loss scales its labels
// with.

#include "common/options.h"
#include "data/corpus_base.h"
#include "graph/expression_graph.h"

#include <memory>
#include <string>
#include <vector>

namespace valtren {

class WeightingBase {
public:
  virtual Expr getWeights(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch) = 0;
  virtual void reportWeighting(std::vector<float> /*first*/,
                               std::vector<float> /*second*/,
                               std::shared_ptr<data::CorpusBatch> /*batch*/) {}
  virtual ~WeightingBase() {}
};

class DataWeighting : public WeightingBase {
  std::string weightingLevel_;  // "sentence"; anything else is one weight per target position

public:
  explicit DataWeighting(std::string weightingLevel) : weightingLevel_(std::move(weightingLevel)) {}

  // {1, target positions (1 for sentence weights), sentences, 1}, time-major as the batch keeps it.
  Expr getWeights(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch) override;
};

std::shared_ptr<WeightingBase> WeightingFactory(std::shared_ptr<Options> options);

}  // namespace valtren
