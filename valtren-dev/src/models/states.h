#pragma once

// What flows between encoders, decoders and the search: the decoder state after some target
// positions and a classifier head's output; the encoder output of a batch is in
// layers/encoder_state.h, below the recurrent attention that reads it.

#include "data/corpus_base.h"
#include "graph/expression_graph.h"
#include "layers/encoder_state.h"
#include "layers/generic.h"
#include "models/layer_state.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace valtren {

class DecoderState {
protected:
  rnn::States states_;
  Logits logProbs_;
  std::vector<std::shared_ptr<EncoderState>> encStates_;
  std::shared_ptr<data::CorpusBatch> batch_;

  Expr targetEmbeddings_;
  Expr targetMask_;
  Words targetWords_;
  std::size_t position_{0};

  // Encoder states for the sentences still decoded: kept as they are when batchIndices is the
  // identity 0..n-1 over their batch, selected otherwise.
  std::vector<std::shared_ptr<EncoderState>> selectEncoderStates(const std::vector<IndexType>& batchIndices) const;

public:
  DecoderState(const rnn::States& states,
               Logits logProbs,
               const std::vector<std::shared_ptr<EncoderState>>& encStates,
               std::shared_ptr<data::CorpusBatch> batch)
      : states_(states), logProbs_(std::move(logProbs)), encStates_(encStates), batch_(std::move(batch)) {}
  virtual ~DecoderState() {}

  virtual const std::vector<std::shared_ptr<EncoderState>>& getEncoderStates() const { return encStates_; }
  virtual Logits getLogProbs() const { return logProbs_; }
  virtual void setLogProbs(Logits logProbs) { logProbs_ = std::move(logProbs); }

  // The state for the surviving hypotheses: row i of the result continues row hypIndices[i].
  virtual std::shared_ptr<DecoderState> select(const std::vector<IndexType>& hypIndices,
                                               const std::vector<IndexType>& batchIndices,
                                               int beamSize) const;

  virtual const rnn::States& getStates() const { return states_; }

  virtual Expr getTargetEmbeddings() const { return targetEmbeddings_; }
  virtual void setTargetEmbeddings(Expr targetEmbeddings) { targetEmbeddings_ = targetEmbeddings; }
  virtual const Words& getTargetWords() const { return targetWords_; }
  virtual void setTargetWords(const Words& targetWords) { targetWords_ = targetWords; }
  virtual Expr getTargetMask() const { return targetMask_; }
  virtual void setTargetMask(Expr targetMask) { targetMask_ = targetMask; }

  virtual const Words& getSourceWords() const { return getEncoderStates()[0]->getSourceWords(); }

  // Hook for the search's summed path scores; no decoder here changes them.
  virtual void suppressWords(Expr /*totalCosts*/, std::shared_ptr<data::CorpusBatch> /*batch*/) {}

  std::shared_ptr<data::CorpusBatch> getBatch() const { return batch_; }
  std::size_t getPosition() const { return position_; }
  void setPosition(std::size_t position) { position_ = position; }
};

class ClassifierState {
protected:
  Expr logProbs_;
  std::vector<std::shared_ptr<EncoderState>> encStates_;
  std::shared_ptr<data::CorpusBatch> batch_;
  Expr targetMask_;
  Words targetWords_;

public:
  virtual ~ClassifierState() {}
  virtual Expr getLogProbs() const { return logProbs_; }
  virtual void setLogProbs(Expr logProbs) { logProbs_ = logProbs; }
  virtual const Words& getTargetWords() const { return targetWords_; }
  virtual void setTargetWords(const Words& targetWords) { targetWords_ = targetWords; }
  virtual Expr getTargetMask() const { return targetMask_; }
  virtual void setTargetMask(Expr targetMask) { targetMask_ = targetMask; }
};

std::shared_ptr<EncoderState> createEncoderState(Expr context, Expr mask, std::shared_ptr<data::CorpusBatch> batch);
std::shared_ptr<DecoderState> createDecoderState(const rnn::States& states,
                                                 Logits logProbs,
                                                 const std::vector<std::shared_ptr<EncoderState>>& encStates,
                                                 std::shared_ptr<data::CorpusBatch> batch);
std::shared_ptr<ClassifierState> createClassifierState();

// Whether indices are exactly 0, 1, ..., n - 1.
bool isIdentitySelection(const std::vector<IndexType>& indices, std::size_t n);

}  // namespace valtren
