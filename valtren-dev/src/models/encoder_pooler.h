/*
 * Splits the pooler model into an abstract interface and a concrete class that gets its encoders,
 * heads, loading and saving from the shared template. Encoders and exactly one pooler are added
 * first, then apply is called for each batch.
 */
#pragma once

// Encoders followed by one pooler: sentence vectors or similarity scores, never logits.

#include "models/classifier_base.h"
#include "models/encoder.h"
#include "models/encoder_with_heads.h"
#include "models/model_base.h"

#include <set>

namespace valtren {

// Implements both build overloads itself, so that a pooler model satisfies the general model
// interface although it has no logits to give.
class EncoderPoolerBase : public models::IModel {
public:
  virtual ~EncoderPoolerBase() {}
  virtual void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      = 0;
  // Returns plain expressions in place of logits. With clearGraph left true the graph is cleared
  // first, which invalidates expressions kept from an earlier batch.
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

// The template derives from the interface given as its first argument and stores heads of the
// second.
class EncoderPooler : public EncoderWithHeads<EncoderPoolerBase, PoolerBase> {
public:
  explicit EncoderPooler(std::shared_ptr<Options> options);

  // Does not check the count: a second pooler is accepted here and makes apply abort.
  void addPooler(std::shared_ptr<PoolerBase> pooler) { heads_.push_back(pooler); }
  const std::vector<std::shared_ptr<PoolerBase>>& poolers() const { return heads_; }

  std::vector<Expr> apply(std::shared_ptr<ExpressionGraph> graph,
                          std::shared_ptr<data::CorpusBatch> batch,
                          bool clearGraph = true) override;
};

}  // namespace valtren
