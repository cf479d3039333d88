#pragma once

// Encoders followed by one pooler: sentence vectors or similarity scores, never logits.

#include "models/classifier_base.h"
#include "models/encoder.h"
#include "models/model_base.h"

#include <set>

namespace valtren {

class EncoderPoolerBase : public models::IModel {
public:
  virtual ~EncoderPoolerBase() {}
  virtual void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      = 0;
  virtual std::vector<Expr> apply(std::shared_ptr<ExpressionGraph> graph,
                                  std::shared_ptr<data::CorpusBatch> batch,
                                  bool clearGraph = true)
      = 0;
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch, bool clearGraph = true)
      override;
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph,
                       std::shared_ptr<data::CorpusBatch> batch,
                       bool clearGraph = true);
  virtual std::shared_ptr<Options> getOptions() = 0;
};

class EncoderPooler : public EncoderPoolerBase {
protected:
  std::shared_ptr<Options> options_;
  std::string prefix_;
  std::vector<std::shared_ptr<EncoderBase>> encoders_;
  std::vector<std::shared_ptr<PoolerBase>> poolers_;
  bool inference_;
  std::set<std::string> modelFeatures_;

public:
  explicit EncoderPooler(std::shared_ptr<Options> options);

  void addEncoder(std::shared_ptr<EncoderBase> encoder) { encoders_.push_back(encoder); }
  void addPooler(std::shared_ptr<PoolerBase> pooler) { poolers_.push_back(pooler); }
  const std::set<std::string>& modelFeatures() const { return modelFeatures_; }
  const std::vector<std::shared_ptr<EncoderBase>>& encoders() const { return encoders_; }
  const std::vector<std::shared_ptr<PoolerBase>>& poolers() const { return poolers_; }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override;
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      override;
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig = false)
      override;
  void clear(std::shared_ptr<ExpressionGraph> graph) override;
  std::shared_ptr<Options> getOptions() override { return options_; }

  std::vector<Expr> apply(std::shared_ptr<ExpressionGraph> graph,
                          std::shared_ptr<data::CorpusBatch> batch,
                          bool clearGraph = true) override;

  YAML::Node modelConfig() const;
  std::string modelConfigAsYaml() const;
};

}  // namespace valtren
