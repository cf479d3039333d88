#pragma once

// The encoder output of a batch: what decoders and the recurrent decoder's attention read.

#include "data/corpus_base.h"
#include "graph/expression_graph.h"

#include <memory>
#include <vector>

namespace valtren {

class EncoderState {
protected:
  Expr context_;  // batch on axis -2
  Expr mask_;     // batch on axis -2
  std::shared_ptr<data::CorpusBatch> batch_;
  // Set by select(): the context these sentences were taken from, and their rows in it.
  Expr selectedFrom_;
  std::vector<IndexType> selectedRows_;

public:
  EncoderState(Expr context, Expr mask, std::shared_ptr<data::CorpusBatch> batch)
      : context_(context), mask_(mask), batch_(std::move(batch)) {}
  EncoderState() {}
  virtual ~EncoderState() {}

  virtual Expr getContext() const { return context_; }
  virtual Expr getAttended() const { return context_; }
  virtual Expr getMask() const { return mask_; }
  virtual const Words& getSourceWords() const { return batch_->front()->indices(); }

  std::shared_ptr<data::CorpusBatch> getBatch() const { return batch_; }

  // The sentences at batchIndices, in that order.
  std::shared_ptr<EncoderState> select(const std::vector<IndexType>& batchIndices) const;

  // What a decoder needs to take what it derived from the earlier context by the same rows
  // instead of deriving it again: null unless this state came from select().
  Expr selectedFrom() const { return selectedFrom_; }
  const std::vector<IndexType>& selectedRows() const { return selectedRows_; }
};

}  // namespace valtren
