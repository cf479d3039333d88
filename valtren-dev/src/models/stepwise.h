/*
 * Pairs an encoder-decoder with a normalising step, for use one target position at a time. A
 * search takes initialState() and then calls advance() for each further position, while loading,
 * saving, shortlists and alignments go straight to the wrapped model. The flag rawScores_ steers
 * both advance() and scoreOnlyRows(), so leaveLogSoftmaxToCaller() has to be settled before either
 * of them is called. Building a whole batch at once is refused.
 */
#pragma once

// The model as translation sees it: every operation forwarded to the encoder-decoder, each
// step's scores normalised by a log-probability step.

#include "models/log_prob_step.h"
#include "models/model_base.h"

#include <memory>

namespace valtren {
namespace models {

class Stepwise : public IEncoderDecoder {
  std::shared_ptr<IEncoderDecoder> encdec_;
  std::shared_ptr<ILogProbStep> logProbStep_;
  // Stays false until leaveLogSoftmaxToCaller() grants a request, so by default callers receive
  // normalised scores.
  bool rawScores_ = false;

public:
  Stepwise(std::shared_ptr<IEncoderDecoder> encdec, std::shared_ptr<ILogProbStep> logProbStep)
      : encdec_(std::move(encdec)), logProbStep_(std::move(logProbStep)) {}

  std::shared_ptr<IEncoderDecoder> model() const { return encdec_; }
  std::shared_ptr<ILogProbStep> logProbStep() const { return logProbStep_; }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool markReloaded = true) override {
    encdec_->load(graph, name, markReloaded);
  }
  void save(std::shared_ptr<ExpressionGraph> graph, const std::string& name, bool saveTranslatorConfig = false)
      override {
    encdec_->save(graph, name, saveTranslatorConfig);
  }
  Logits build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch, bool clearGraph = true)
      override {
    // This reaches the corpus-batch overload, which aborts whatever the cast yields.
    return build(graph, std::dynamic_pointer_cast<data::CorpusBatch>(batch), clearGraph);
  }
  void clear(std::shared_ptr<ExpressionGraph> graph) override { encdec_->clear(graph); }

  void load(std::shared_ptr<ExpressionGraph> graph, const std::vector<io::Item>& items, bool markReloaded = true)
      override {
    encdec_->load(graph, items, markReloaded);
  }
  void loadOwned(std::shared_ptr<ExpressionGraph> graph, std::vector<io::Item>&& items, bool markReloaded = true)
      override {
    // A named rvalue reference is an lvalue, so the move is needed to pass ownership on; the
    // caller should treat its items as given up.
    encdec_->loadOwned(graph, std::move(items), markReloaded);
  }
  void mmap(std::shared_ptr<ExpressionGraph> graph, const void* ptr, std::size_t length, bool markReloaded = true)
      override {
    encdec_->mmap(graph, ptr, length, markReloaded);
  }
  Logits build(std::shared_ptr<ExpressionGraph>, std::shared_ptr<data::CorpusBatch>, bool = true) override;

  std::shared_ptr<DecoderState> initialState(std::shared_ptr<ExpressionGraph> graph,
                                             std::shared_ptr<data::CorpusBatch> batch) override {
    return encdec_->initialState(graph, batch);
  }
  std::shared_ptr<DecoderState> advance(std::shared_ptr<ExpressionGraph> graph,
                                        std::shared_ptr<DecoderState> state,
                                        const std::vector<IndexType>& hypIndices,
                                        const Words& words,
                                        const std::vector<IndexType>& batchIndices,
                                        int beamSize) override {
    auto next = encdec_->advance(graph, state, hypIndices, words, batchIndices, beamSize);
    // Exactly one side may normalise: with the flag set, the state is returned as the model made
    // it and the caller has to do it.
    return rawScores_ ? next : logProbStep_->normalizeLogits(next);
  }
  // With `leave`, advance() hands out the raw scores for its caller to normalise, which only a
  // plain log-softmax step allows (sampling adds noise first); returns whether it does from now on.
  bool leaveLogSoftmaxToCaller(bool leave) {
    // With a sampling step, asking for raw scores yields false and advance() goes on normalising,
    // so a caller must go by the result and not by its request. Passing false switches normalising
    // back on.
    rawScores_ = leave && std::dynamic_pointer_cast<LogSoftmaxStep>(logProbStep_) != nullptr;
    return rawScores_;
  }

  std::shared_ptr<Options> getOptions() override { return encdec_->getOptions(); }
  void setShortlistGenerator(std::shared_ptr<const data::ShortlistGenerator> generator) override {
    encdec_->setShortlistGenerator(generator);
  }
  std::shared_ptr<data::Shortlist> getShortlist() override { return encdec_->getShortlist(); }
  std::vector<std::vector<float>> getAlignment() override { return encdec_->getAlignment(); }
  void setAlignmentsWanted(bool wanted) override { encdec_->setAlignmentsWanted(wanted); }
  // Only scores left raw may skip rows: the log-probability step reads every row.
  bool scoreOnlyRows(const std::vector<IndexType>* rows) override {
    // The flag is read at the moment of this call. While it is false, the caller's rows are
    // replaced by null, so a caller that wants rows skipped has to obtain raw scores first.
    return encdec_->scoreOnlyRows(rawScores_ ? rows : nullptr);
  }
};

}  // namespace models
}  // namespace valtren
