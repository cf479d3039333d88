#pragma once

// One loaded translation model of the service: its options, the memory blocks it was loaded from,
// its vocabularies, the text processor that cuts source text into segments, the pool in which its
// untranslated sentences wait and its quality estimator. Always held through shared handles; the
// requests it builds refer to it without owning it.

#include "batching_pool.h"
#include "memory_bundle.h"
#include "quality_estimator.h"
#include "text_processor.h"
#include "vocabs.h"

#include <cstdint>
#include <memory>

namespace valtren {

class Options;

namespace kestrune {

class TranslationModel {
public:
  // `memory` is kept for the model's whole life; `replicas` is the service's worker count. The
  // model buffer is checked here (256-aligned; with "check-bytearray" also complete), so that a
  // bad buffer is refused when the model is made rather than on every worker's first batch.
  TranslationModel(std::shared_ptr<Options> options, ModelMemoryBundle&& memory, std::size_t replicas);

  TranslationModel(const TranslationModel&) = delete;
  TranslationModel& operator=(const TranslationModel&) = delete;

  std::uint64_t modelId() const { return modelId_; }
  const std::shared_ptr<Options>& options() const { return options_; }
  const ModelMemoryBundle& memory() const { return memory_; }
  const Vocabs& vocabs() const { return vocabs_; }
  const TextProcessor& textProcessor() const { return textProcessor_; }
  // Used only under the service's lock.
  BatchingPool& batchingPool() { return batchingPool_; }
  const std::shared_ptr<const QualityEstimator>& qualityEstimator() const { return qualityEstimator_; }
  std::size_t replicaCount() const { return replicaCount_; }
  // The first source vocabulary is the target's (one file or buffer named for both).
  bool sharedVocabulary() const { return vocabs_.sources().front() == vocabs_.target(); }

private:
  static std::shared_ptr<const QualityEstimator> makeQualityEstimator(AlignedVector&& buffer);

  std::uint64_t modelId_;
  std::shared_ptr<Options> options_;
  ModelMemoryBundle memory_;
  Vocabs vocabs_;
  TextProcessor textProcessor_;
  BatchingPool batchingPool_;
  std::size_t replicaCount_;
  std::shared_ptr<const QualityEstimator> qualityEstimator_;
};

}  // namespace kestrune
}  // namespace valtren
