#pragma once

// Encoders followed by classifier heads (BERT pre-training, sentence classification), loaded,
// saved, built and cleared like any model.

#include "models/classifier_base.h"
#include "models/encoder.h"
#include "models/model_base.h"

#include <set>

namespace valtren {

class EncoderClassifierBase : public models::IModel {
public:
  virtual ~EncoderClassifierBase() {}
  // A binary model image of `length` bytes, as the encoder-decoder models map it.
  virtual void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      = 0;
  virtual std::vector<std::shared_ptr<ClassifierState>> apply(std::shared_ptr<ExpressionGraph> graph,
                                                              std::shared_ptr<data::CorpusBatch> batch,
                                                              bool clearGraph = true)
      = 0;
  using models::IModel::build;
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph,
                       std::shared_ptr<data::CorpusBatch> batch,
                       bool clearGraph = true)
      = 0;
  virtual std::shared_ptr<Options> getOptions() = 0;
};

class EncoderClassifier : public EncoderClassifierBase {
protected:
  std::shared_ptr<Options> options_;
  std::string prefix_;
  std::vector<std::shared_ptr<EncoderBase>> encoders_;
  std::vector<std::shared_ptr<ClassifierBase>> classifiers_;
  bool inference_;
  std::set<std::string> modelFeatures_;

public:
  explicit EncoderClassifier(std::shared_ptr<Options> options);

  void addEncoder(std::shared_ptr<EncoderBase> encoder) { encoders_.push_back(encoder); }
  void addClassifier(std::shared_ptr<ClassifierBase> classifier) { classifiers_.push_back(classifier); }
  const std::set<std::string>& modelFeatures() const { return modelFeatures_; }
  const std::vector<std::shared_ptr<EncoderBase>>& encoders() const { return encoders_; }
  const std::vector<std::shared_ptr<ClassifierBase>>& classifiers() const { return classifiers_; }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      override;
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig = false)
      override;
  void clear(std::shared_ptr<ExpressionGraph> graph) override;
  std::shared_ptr<Options> getOptions() override { return options_; }

  std::vector<std::shared_ptr<ClassifierState>> apply(std::shared_ptr<ExpressionGraph> graph,
                                                      std::shared_ptr<data::CorpusBatch> batch,
                                                      bool clearGraph = true) override;
  // The first head's scores; the others are computed and dropped.
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch, bool clearGraph = true)
      override;
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch, bool clearGraph = true)
      override;

  // The saved options, "type" from "original-type", and "version"; keys sorted.
  YAML::Node modelConfig() const;
  std::string modelConfigAsYaml() const;
};

// The features both encoder-side models save with their weights.
std::set<std::string> encoderModelFeatures();
// With "ignore-model-config" the graph is never marked as reloaded.
bool encoderReloadMark(const Options& options, bool markReloaded);
std::string encoderModelConfigAsYaml(const Options& options, const std::set<std::string>& features);

}  // namespace valtren
