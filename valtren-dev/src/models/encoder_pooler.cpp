#include "models/encoder_pooler.h"

#include "common/logging.h"
#include "models/encoder_classifier.h"

namespace valtren {

Logits EncoderPoolerBase::build(std::shared_ptr<ExpressionGraph>, std::shared_ptr<data::Batch>, bool) {
  ABORT("Poolers cannot produce Logits");
}

Logits EncoderPoolerBase::build(std::shared_ptr<ExpressionGraph>, std::shared_ptr<data::CorpusBatch>, bool) {
  ABORT("Poolers cannot produce Logits");
}

EncoderPooler::EncoderPooler(std::shared_ptr<Options> options)
    : options_(std::move(options)),
      prefix_(options_->get<std::string>("prefix", "")),
      inference_(options_->get<bool>("inference", false)),
      modelFeatures_(encoderModelFeatures()) {
  modelFeatures_.insert("transformer-pool");
}

void EncoderPooler::load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded) {
  graph->load(name, encoderReloadMark(*options_, markReloaded));
}

void EncoderPooler::mmap(std::shared_ptr<ExpressionGraph> graph,
                         const void* ptr,
                         std::size_t length,
                         bool markReloaded) {
  graph->mmap(ptr, length, encoderReloadMark(*options_, markReloaded));
}

void EncoderPooler::save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool) {
  LOG(info, "Saving model weights and runtime parameters to {}", name);
  graph->save(name, modelConfigAsYaml());
}

void EncoderPooler::clear(std::shared_ptr<ExpressionGraph> graph) {
  graph->clear();
  for(auto& encoder : encoders_)
    encoder->clear();
  for(auto& pooler : poolers_)
    pooler->clear();
}

std::vector<Expr> EncoderPooler::apply(std::shared_ptr<ExpressionGraph> graph,
                                       std::shared_ptr<data::CorpusBatch> batch,
                                       bool clearGraph) {
  if(clearGraph)
    clear(graph);
  std::vector<std::shared_ptr<EncoderState>> encoderStates;
  for(auto& encoder : encoders_)
    encoderStates.push_back(encoder->build(graph, batch));
  ABORT_IF(poolers_.size() != 1, "Expected exactly one pooler");
  return poolers_[0]->apply(graph, batch, encoderStates);
}

YAML::Node EncoderPooler::modelConfig() const { return YAML::Load(modelConfigAsYaml()); }

std::string EncoderPooler::modelConfigAsYaml() const { return encoderModelConfigAsYaml(*options_, modelFeatures_); }

}  // namespace valtren
