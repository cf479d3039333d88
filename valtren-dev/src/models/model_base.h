#pragma once

// The interfaces through which models are loaded, run whole-batch (training, scoring) and driven
// step by step by the search.

#include "common/io_item.h"
#include "common/options.h"
#include "data/corpus_base.h"
#include "data/shortlist.h"
#include "graph/expression_graph.h"
#include "layers/generic.h"
#include "models/states.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace models {

// What a model is built for; stored in its options under "usage".
enum struct usage : int { raw = 0, training = 1, scoring = 2, translation = 3, embedding = 4 };

class IModel {
public:
  virtual ~IModel() {}

  virtual void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) = 0;
  virtual void save(std::shared_ptr<ExpressionGraph> graph,
                    const std::string& name,
                    bool saveTranslatorConfig = false)
      = 0;
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch, bool clearGraph = true)
      = 0;
  virtual void clear(std::shared_ptr<ExpressionGraph> graph) = 0;
};

}  // namespace models

class IEncoderDecoder : public models::IModel {
public:
  virtual ~IEncoderDecoder() {}

  using models::IModel::build;
  using models::IModel::load;

  virtual void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items, bool markReloaded = true)
      = 0;
  // The same, taking the items over, so that a model that loads them as they are does not hold a
  // second copy while the graph takes them; the others load from the items as given.
  virtual void loadOwned(std::shared_ptr<ExpressionGraph> graph, std::vector<io::Item>&& items, bool markReloaded = true) {
    load(graph, items, markReloaded);
  }
  // A binary model image of `length` bytes; it must outlive the graph's use of it.
  virtual void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      = 0;
  virtual Logits build(std::shared_ptr<ExpressionGraph> graph,
                       std::shared_ptr<data::CorpusBatch> batch,
                       bool clearGraph = true)
      = 0;

  virtual std::shared_ptr<DecoderState> initialState(std::shared_ptr<ExpressionGraph> graph,
                                                     std::shared_ptr<data::CorpusBatch> batch)
      = 0;
  // One target position. hypIndices and words are empty at the first position; batchIndices are
  // the sentences of the previous state still being decoded.
  virtual std::shared_ptr<DecoderState> advance(std::shared_ptr<ExpressionGraph> graph,
                                                std::shared_ptr<DecoderState> state,
                                                const std::vector<IndexType>& hypIndices,
                                                const Words& words,
                                                const std::vector<IndexType>& batchIndices,
                                                int beamSize)
      = 0;

  virtual std::shared_ptr<Options> getOptions() = 0;
  virtual void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) = 0;
  virtual std::shared_ptr<data::Shortlist> getShortlist() = 0;
  // Alignments of the last step, one row of floats per captured expression.
  virtual std::vector<std::vector<float>> getAlignment() = 0;
  // Whether the searches from now on read the alignments the options provide for.
  virtual void setAlignmentsWanted(bool /*wanted*/) {}
  // The next advance() computes the step's raw scores of these rows of its {beam, batch} layout
  // only (ascending), one row each; null: of every row again. Returns whether it will.
  virtual bool scoreOnlyRows(const std::vector<IndexType>* /*rows*/) { return false; }
};

}  // namespace valtren
