#pragma once

// Base of every decoder: embeds the target side (a whole training batch, or the words chosen at
// the previous step) and keeps the batch's output shortlist.

#include "data/corpus_base.h"
#include "data/shortlist.h"
#include "layers/generic.h"
#include "models/states.h"

#include <memory>
#include <vector>

namespace valtren {

class DecoderBase : public EncoderDecoderLayerBase {
protected:
  std::shared_ptr<data::Shortlist> shortlist_;

protected:
  bool alignmentsWanted_{true};

public:
  DecoderBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderDecoderLayerBase(graph,
                                options,
                                "decoder",
                                1,
                                options->get<float>("dropout-trg", 0.f),
                                options->get<bool>("embedding-fix-trg", false)) {}
  virtual ~DecoderBase() {}

  virtual std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                                   std::shared_ptr<data::CorpusBatch> batch,
                                                   std::vector<std::shared_ptr<EncoderState>>& encStates)
      = 0;
  // Consumes the state's target embeddings; the next state carries the step's raw scores.
  virtual std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state)
      = 0;

  // Teacher forcing: position t is fed the embedding of target word t - 1, position 0 zeros.
  virtual void embeddingsFromBatch(std::shared_ptr<ExpressionGraph> graph,
                                   std::shared_ptr<DecoderState> state,
                                   std::shared_ptr<data::CorpusBatch> batch);
  // The words chosen at the previous step, laid out {dimBeam, 1, dimBatch, dimEmb}, beam-major;
  // zeros {1, 1, dimBatch, dimEmb} at the first step.
  virtual void embeddingsFromPrediction(std::shared_ptr<ExpressionGraph> graph,
                                        std::shared_ptr<DecoderState> state,
                                        const Words& words,
                                        int dimBatch,
                                        int dimBeam);

  virtual std::vector<Expr> getAlignments(int /*index*/ = 0) { return {}; }
  // Whether the searches from now on read the alignments their options provide for: a decoder
  // told no builds none.
  void setAlignmentsWanted(bool wanted) { alignmentsWanted_ = wanted; }
  // The next step's raw scores of these rows of its {beam, batch} layout only, ascending; null:
  // of every row. Returns whether the decoder does so.
  virtual bool scoreOnlyRows(const std::vector<IndexType>* /*rows*/) { return false; }
  virtual std::shared_ptr<data::Shortlist> getShortlist() { return shortlist_; }
  virtual void setShortlist(std::shared_ptr<data::Shortlist> shortlist) { shortlist_ = shortlist; }

  virtual void clear() = 0;
};

}  // namespace valtren
