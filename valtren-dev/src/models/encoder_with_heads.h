#pragma once

// What the encoder-side models share, whatever heads they put on their encoders: the encoders
// and heads, loading, mapping and saving with the encoder features, and clearing.

#include "common/logging.h"
#include "common/options.h"
#include "graph/expression_graph.h"
#include "models/encoder.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace valtren {

// The features both encoder-side models save with their weights.
std::set<std::string> encoderModelFeatures();
// With "ignore-model-config" the graph is never marked as reloaded.
bool encoderReloadMark(const Options& options, bool markReloaded);
std::string encoderModelConfigAsYaml(const Options& options, const std::set<std::string>& features);

template <class Base, class Head> class EncoderWithHeads : public Base {
protected:
  std::shared_ptr<Options> options_;
  std::string prefix_;
  std::vector<std::shared_ptr<EncoderBase>> encoders_;
  std::vector<std::shared_ptr<Head>> heads_;
  bool inference_;
  std::set<std::string> modelFeatures_;

  explicit EncoderWithHeads(std::shared_ptr<Options> options)
      : options_(std::move(options)),
        prefix_(options_->get<std::string>("prefix", "")),
        inference_(options_->get<bool>("inference", false)),
        modelFeatures_(encoderModelFeatures()) {}

  // Clears the graph first if asked, then builds every encoder on the batch.
  std::vector<std::shared_ptr<EncoderState>> buildEncoders(std::shared_ptr<ExpressionGraph> graph,
                                                           std::shared_ptr<data::CorpusBatch> batch,
                                                           bool clearGraph) {
    if(clearGraph)
      clear(graph);
    std::vector<std::shared_ptr<EncoderState>> encoderStates;
    for(auto& encoder : encoders_)
      encoderStates.push_back(encoder->build(graph, batch));
    return encoderStates;
  }

public:
  void addEncoder(std::shared_ptr<EncoderBase> encoder) { encoders_.push_back(encoder); }
  const std::set<std::string>& modelFeatures() const { return modelFeatures_; }
  const std::vector<std::shared_ptr<EncoderBase>>& encoders() const { return encoders_; }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override {
    graph->load(name, encoderReloadMark(*options_, markReloaded));
  }
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      override {
    graph->mmap(ptr, length, encoderReloadMark(*options_, markReloaded));
  }
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool = false) override {
    LOG(info, "Saving model weights and runtime parameters to {}", name);
    graph->save(name, modelConfigAsYaml());
  }
  void clear(std::shared_ptr<ExpressionGraph> graph) override {
    graph->clear();
    for(auto& encoder : encoders_)
      encoder->clear();
    for(auto& head : heads_)
      head->clear();
  }
  std::shared_ptr<Options> getOptions() override { return options_; }

  // The saved options, "type" from "original-type", and "version"; keys sorted.
  YAML::Node modelConfig() const { return YAML::Load(modelConfigAsYaml()); }
  std::string modelConfigAsYaml() const { return encoderModelConfigAsYaml(*options_, modelFeatures_); }
};

}  // namespace valtren
