#pragma once

// Beam search over an ensemble of scorers: translates one corpus batch into one history per
// sentence. Finished sentences leave the decoder batch, so later steps compute only live rows.

#include "common/options.h"
#include "data/corpus_base.h"
#include "data/factored_vocab.h"
#include "data/vocab_base.h"
#include "graph/expression_graph.h"
#include "translator/history.h"
#include "translator/scorers.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace valtren {

typedef std::vector<std::shared_ptr<History>> Histories;

class BeamSearch {
  std::shared_ptr<Options> options_;
  std::vector<std::shared_ptr<Scorer>> scorers_;
  std::size_t beamSize_;
  std::shared_ptr<const Vocab> trgVocab_;
  // Read once rather than at every step.
  bool alignments_;
  bool nBest_;

public:
  // Marks padding slots and hypotheses that cannot take a factor group; finite, so sums stay
  // ordered where an infinity would turn into NaN.
  static constexpr float INVALID_PATH_SCORE = std::numeric_limits<float>::lowest();

  BeamSearch(std::shared_ptr<Options> options,
             const std::vector<std::shared_ptr<Scorer>>& scorers,
             std::shared_ptr<const Vocab> trgVocab);

  Histories search(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch);

  // With false the hypotheses carry no alignments even when the options ask for them, and the
  // scorers build none: for a batch none of whose callers reads them.
  void setAlignments(bool wanted) { alignments_ = wanted && options_->hasAndNotEmpty("alignment"); }

  // The next beams from the n-best keys of one step (or factor group g).
  Beams toHyps(const std::vector<std::uint32_t>& keys,
               const std::vector<float>& pathScores,
               std::size_t nBestBeamSize,
               std::size_t vocabSize,
               const Beams& beams,
               const std::vector<std::shared_ptr<ScorerState>>& states,
               std::shared_ptr<data::CorpusBatch> batch,
               std::shared_ptr<const FactoredVocab> factoredVocab,
               std::size_t factorGroup,
               const std::vector<bool>& sourceOnlyEos,
               const std::vector<IndexType>& batchIndexMap) const;

  // The beams without end-of-sentence hypotheses; rows of entries that finish now are closed up.
  Beams removeFinished(const Beams& beams, std::vector<IndexType>& batchIndexMap) const;

  // The weights over the real source positions of one hypothesis; attention is [slot, position, row].
  static std::vector<float> hypothesisAlignment(const std::vector<float>& attention,
                                                std::shared_ptr<data::CorpusBatch> batch,
                                                std::size_t slot,
                                                std::size_t row,
                                                std::size_t entry,
                                                std::size_t activeRows);

  // Forbids one column of every row of the computed scores.
  static void suppressColumn(Expr scores, std::size_t column);

private:
  // What a step after the first feeds the scorers: the decoder rows of the live entries, and for
  // each live hypothesis its row in the previous states, its word and its path score.
  struct StepInputs {
    std::vector<IndexType> hypIndices;
    Words prevWords;
    std::vector<float> prevPathScores;
    std::vector<IndexType> batchIndices;
    // The rows of live hypotheses, ascending: the others pad a beam shorter than the widest.
    std::vector<IndexType> liveRows;
    bool anyCanExpand = false;
  };
  StepInputs stepInputs(const Beams& beams,
                        std::size_t maxBeamSize,
                        std::size_t factorGroup,
                        const FactoredVocab* factoredVocab,
                        const std::vector<IndexType>& rows,
                        std::size_t activeRows) const;

  // The path scores after one step (or factor group): the previous ones plus every scorer's
  // weighted log-probabilities, [row, 1, slot, word]; advances the scorers' states at group 0.
  // `searchNormalises`: the one scorer hands out raw scores, whose log-softmax is taken here;
  // with `liveRowsOnly`, of in.liveRows only.
  Expr scoreStep(const std::shared_ptr<ExpressionGraph>& graph,
                 std::vector<std::shared_ptr<ScorerState>>& states,
                 const StepInputs& in,
                 Expr prevPathScores,
                 std::size_t maxBeamSize,
                 std::size_t factorGroup,
                 std::size_t factorGroupCount,
                 bool searchNormalises,
                 bool liveRowsOnly) const;

  // The score column of the unknown word, or -1 where it may be chosen or cannot be.
  int unknownWordColumn(const std::shared_ptr<const FactoredVocab>& factoredVocab) const;

  // What no hypothesis may choose: the unknown word (unkColumn, -1 for none) and each scorer's
  // blacklist.
  static void constrain(Expr stepScores,
                        int unkColumn,
                        const std::vector<std::shared_ptr<ScorerState>>& states,
                        const std::shared_ptr<data::CorpusBatch>& batch);
};

}  // namespace valtren
