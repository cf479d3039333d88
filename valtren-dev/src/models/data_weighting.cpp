/*
 * Turns the batch's weights into a constant that broadcasts over the loss, after checking their
 * number against the chosen level.
 */
#include "models/data_weighting.h"

#include "common/logging.h"

namespace valtren {

Expr DataWeighting::getWeights(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch) {
  const auto& weights = batch->getDataWeights();
  ABORT_IF(weights.empty(), "Vector of weights is unexpectedly empty!");
  int dimBatch = static_cast<int>(batch->size());
  int dimWords = weightingLevel_ == "sentence" ? 1 : static_cast<int>(batch->back()->width());
  // Three sentences with a target width of 5 need 3 weights at sentence level and 15 at word
  // level; a mismatch would pair weights with the wrong labels.
  ABORT_IF(weights.size() != static_cast<std::size_t>(dimBatch) * static_cast<std::size_t>(dimWords),
           "Number of sentence/word-level weights ({}) does not match tensor size ({})", weights.size(),
           static_cast<std::size_t>(dimBatch) * static_cast<std::size_t>(dimWords));
  return graph->constant({1, dimWords, dimBatch, 1}, inits::fromVector(std::vector<float>(weights)));
}

std::shared_ptr<WeightingBase> WeightingFactory(std::shared_ptr<Options> options) {
  ABORT_IF(!options->hasAndNotEmpty("data-weighting"), "No data-weighting specified in options");
  return std::make_shared<DataWeighting>(options->get<std::string>("data-weighting-type", "sentence"));
}

}  // namespace valtren
