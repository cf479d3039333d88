#pragma once

// One loaded translation model of the service: its options, the memory blocks it was loaded from,
// its vocabularies, the text processor that cuts source text into segments, the pool in which its
// untranslated sentences wait, its quality estimator, the optional shortlist generator, the
// weights and one engine replica per service worker, built on that worker's first batch. The
// weights are read (and 8-bit blocks prepared) once, by the first worker to build its replica;
// every replica's graph then uses those same read-only values. Always held through shared
// handles; the requests it builds refer to it without owning it.

#include "batching_pool.h"
#include "memory_bundle.h"
#include "quality_estimator.h"
#include "request.h"
#include "response_builder.h"
#include "text_processor.h"
#include "vocabs.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace valtren {

class ExpressionGraph;
class Options;
class Scorer;
class SharedParameters;

namespace io {
struct Item;
}

namespace data {
class CorpusBatch;
class ShortlistGenerator;
}  // namespace data

namespace kestrune {

class TranslationModel {
public:
  // `memory` is kept for the model's whole life, except the model image, which goes once the
  // weights have been read from it; `replicas` is the service's worker count. The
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
  const std::shared_ptr<const data::ShortlistGenerator>& shortlistGenerator() const { return shortlistGenerator_; }

  // On the submitting thread, without a lock. When nothing needs translating (no sentence, or all
  // from the cache) the callback runs before this returns; text the processor refuses (not UTF-8)
  // is answered there with the error, and no request is returned.
  RequestPtr buildRequest(std::uint64_t id,
                          std::string&& source,
                          ResponseCallback callback,
                          const ResponseOptions& options,
                          HistoryCache* cache);
  // Keeps the sentences of `source` (a translation's target) and only re-encodes them.
  RequestPtr buildRequestFromSentences(std::uint64_t id,
                                       SegmentedText&& source,
                                       ResponseCallback callback,
                                       const ResponseOptions& options,
                                       HistoryCache* cache);

  // Translates and completes every entry with the replica of `worker`, building it first when
  // this is the worker's first batch. One call per worker at a time; an engine failure throws
  // and leaves the entries uncompleted.
  void runBatch(std::size_t worker, const SentenceBatch& batch);
  // Sentence i of the batch is row i; position k of every row lies together (column by column).
  std::shared_ptr<data::CorpusBatch> toCorpusBatch(const SentenceBatch& batch) const;

  bool replicaBuilt(std::size_t worker) const { return replicas_.at(worker).initialized; }
  const std::shared_ptr<ExpressionGraph>& replicaGraph(std::size_t worker) const { return replicas_.at(worker).graph; }
  // The weights every replica uses; empty until the first replica is built.
  std::shared_ptr<const SharedParameters> weights() const;

private:
  struct Replica {
    std::shared_ptr<ExpressionGraph> graph;
    std::vector<std::shared_ptr<Scorer>> scorers;
    // A private copy per worker: reading a shared option set after a write is not safe across
    // threads, and the scorers and the search read it while other workers run.
    std::shared_ptr<Options> options;
    bool initialized = false;
  };

  // The weights and the configuration items of each model file (a worker's scorers read their
  // settings from those), read on the first call.
  struct Weights {
    std::shared_ptr<const SharedParameters> parameters;
    std::vector<std::vector<io::Item>> configurations;
    bool fromImage = false;
  };

  static std::shared_ptr<const QualityEstimator> makeQualityEstimator(AlignedVector&& buffer);
  const Weights& loadWeights(const std::shared_ptr<Options>& options, std::size_t worker);
  void loadBackend(std::size_t worker);
  RequestPtr makeRequest(std::uint64_t id,
                         SegmentedText&& source,
                         Segments&& segments,
                         ResponseCallback callback,
                         const ResponseOptions& options,
                         HistoryCache* cache);

  // Gives back to the system what the allocator keeps of a released model: each worker built its
  // replica in its own arena, and those keep their freed pages, so that without this a process
  // that switches models holds about one model's worth per worker. First, so that it runs after
  // every other member is gone.
  struct FreedMemoryReturn {
    FreedMemoryReturn() = default;
    FreedMemoryReturn(const FreedMemoryReturn&) = delete;
    FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;
    ~FreedMemoryReturn();
  } freedMemoryReturn_;
  std::uint64_t modelId_;
  std::shared_ptr<Options> options_;
  ModelMemoryBundle memory_;
  Vocabs vocabs_;
  TextProcessor textProcessor_;
  BatchingPool batchingPool_;
  std::size_t replicaCount_;
  std::shared_ptr<const QualityEstimator> qualityEstimator_;
  std::shared_ptr<const data::ShortlistGenerator> shortlistGenerator_;
  mutable std::mutex weightsMutex_;
  std::shared_ptr<const Weights> weights_;
  std::vector<Replica> replicas_;
};

}  // namespace kestrune
}  // namespace valtren
