#pragma once

// The transformer decoder, one target position per step (or a whole teacher-forced sequence):
// autoregressive attention over the earlier positions, attention over every encoder's context,
// feed-forward, and the output layer over the batch's shortlist.

#include "models/transformer.h"
#include "rnn/rnn.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace valtren {

// Layer states are {beam, batch, positions, width} (self-attention keeps its keys and values
// split into heads: {beam, batch, heads x positions, width / heads}), so they are reselected
// batch-major.
//
// select() only records which rows go on: the next step reads them straight out of the previous
// step's caches while it appends its own position (one copy of the cache per step instead of a
// reordered copy and then a concatenated one). Whoever asks for the states before that gets them
// reselected then.
class TransformerState : public DecoderState {
  // Rows of states_ that row i of this state continues, when a reselection is still owed.
  std::vector<IndexType> pendingRows_;
  int pendingBeamSize_{0};
  mutable bool selected_{false};
  mutable rnn::States selectedStates_;

public:
  using DecoderState::DecoderState;

  std::shared_ptr<DecoderState> select(const std::vector<IndexType>& hypIndices,
                                       const std::vector<IndexType>& batchIndices,
                                       int beamSize) const override;

  const rnn::States& getStates() const override;

  bool hasPendingRows() const { return pendingBeamSize_ > 0; }
  // The states as the previous step left them, and the rows still to be taken from them.
  const rnn::States& unselectedStates() const { return states_; }
  const std::vector<IndexType>& pendingRows() const { return pendingRows_; }
  int pendingBeamSize() const { return pendingBeamSize_; }
};

class DecoderTransformer : public Transformer<DecoderBase> {
  std::shared_ptr<mlp::Output> output_;

  // Each encoder's context in the stack's layout with its additive mask, kept while the
  // encoder state stays the same so that the projections of it are reused across steps.
  struct ContextEntry {
    Expr source;
    Shape shape;
    Expr context;
    Expr mask;
    int dimBeam{0};
    Expr beamMask;
    // With picked: the batch's sentences are these rows of context (those left once others
    // finished), which attention reads in place instead of a copy of them.
    bool picked{false};
    std::vector<IndexType> rows;
  };
  std::vector<ContextEntry> contexts_;

  bool reprojectHistory_{false};

  // The rows whose scores the next step computes (scoreOnlyRows); all of them when not set.
  std::optional<std::vector<IndexType>> rowsToScore_;

  // The recurrent network of each "rnn" layer, by its parameter prefix, kept until clear().
  std::unordered_map<std::string, std::shared_ptr<rnn::RNN>> rnns_;

  void lazyCreateOutputLayer();
  // pickRows: sentences left once others finished are read as rows of the earlier context.
  const ContextEntry& encoderContext(std::size_t k,
                                     const EncoderState& encState,
                                     int dimBatch,
                                     int dimBeam,
                                     bool pickRows);
  std::string autoregType() const { return opt<std::string>("transformer-decoder-autoreg", "self-attention"); }

  // What every step reads of the options, read at the first step after clear(): a model's layer
  // stack, its names and the layer that gives alignments stay the same from step to step.
  struct StepOptions {
    std::string autoreg;
    int heads{0};
    bool pool{false};
    std::size_t alignLayer{0};  // SIZE_MAX: no alignments asked for
    bool guided{false};         // training on alignments: captured whatever the search wants
    std::string postprocessEmb, postprocessTop;
    // Per layer: the names of its auto-regressive, first context and feed-forward sub-layers.
    std::vector<std::string> autoregNames, contextNames, ffnNames;
  };
  std::optional<StepOptions> stepOptions_;
  const StepOptions& stepOptions();

  // prevRows: the rows of prevState that this step continues, or null when prevState is already
  // in this step's row order; prevRowsNode, when given, holds them in the graph. live, when given:
  // input is the rows of those positions of the step, as is the result, and the history keeps the
  // step's whole layout.
  Expr LayerAutoregSelfAttention(rnn::State& newState,
                                 const rnn::State& prevState,
                                 const std::vector<IndexType>* prevRows,
                                 Expr prevRowsNode,
                                 const std::string& prefix,
                                 Expr input,
                                 Expr selfMask,
                                 int startPos,
                                 const RealPositions* live = nullptr);
  Expr LayerAutoregAverage(rnn::State& newState,
                           const rnn::State& prevState,
                           const std::string& prefix,
                           Expr input,
                           Expr selfMask,
                           int startPos);
  Expr LayerAutoregRNN(rnn::State& newState, const rnn::State& prevState, const std::string& prefix, Expr input);
  Expr LayerAverageGate(const std::string& prefix, Expr input, Expr average);
  Expr LayerPooledContext(const std::string& prefix, Expr input, Expr context);

public:
  DecoderTransformer(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : Transformer<DecoderBase>(graph, options) {}
  virtual ~DecoderTransformer() {}

  std::shared_ptr<DecoderState> startState(std::shared_ptr<ExpressionGraph> graph,
                                           std::shared_ptr<data::CorpusBatch> batch,
                                           std::vector<std::shared_ptr<EncoderState>>& encStates) override;
  std::shared_ptr<DecoderState> step(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<DecoderState> state) override;

  std::vector<Expr> getAlignments(int = 0) override { return alignments_; }
  void clear() override;
  bool scoreOnlyRows(const std::vector<IndexType>* rows) override;

  // Self-attention keeps the projected keys and values of earlier positions and projects only
  // the new one. Turned off, every step projects the whole history again: the plain computation
  // the cached one is checked against.
  void setReprojectHistory(bool reproject) { reprojectHistory_ = reproject; }
};

}  // namespace valtren
