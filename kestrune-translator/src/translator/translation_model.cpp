#include "translation_model.h"

#include "model_id.h"

#include "common/logging.h"
#include "common/options.h"

namespace valtren {
namespace kestrune {

TranslationModel::TranslationModel(std::shared_ptr<Options> options, ModelMemoryBundle&& memory, std::size_t replicas)
    : modelId_(nextModelId()),
      options_(std::move(options)),
      memory_(std::move(memory)),
      vocabs_(options_, std::vector<std::shared_ptr<AlignedVector>>(memory_.vocabularies)),
      textProcessor_(options_, vocabs_, memory_.prefixes),
      batchingPool_(*options_),
      replicaCount_(replicas) {
  AlignedVector quality = std::move(memory_.qualityModel);
  if(quality.size() == 0) {
    std::string path = options_->get<std::string>("quality", std::string());
    if(!path.empty())
      quality = loadFileToMemory(path, 64);
  }
  qualityEstimator_ = makeQualityEstimator(std::move(quality));
  ABORT_IF(replicas == 0, "At least one replica needs to be created.");
  checkModelBuffer(memory_.model.data(), memory_.model.size(), options_->get<bool>("check-bytearray", false));
}

std::shared_ptr<const QualityEstimator> TranslationModel::makeQualityEstimator(AlignedVector&& buffer) {
  if(buffer.size() == 0)
    return std::make_shared<UnsupervisedQualityEstimator>();
  // The estimator copies what it needs; the buffer goes when this returns.
  AlignedVector owned = std::move(buffer);
  return std::make_shared<LogisticRegressorQualityEstimator>(LogisticRegressorQualityEstimator::fromAlignedMemory(owned));
}

}  // namespace kestrune
}  // namespace valtren
