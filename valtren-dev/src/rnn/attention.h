#pragma once

// Additive attention of the recurrent decoder: every step scores each source position against
// the decoder's recurrent output, normalises over the unpadded positions and returns the
// weighted sum of the encoder states. It keeps each step's context and alignment until cleared.

#include "layers/encoder_state.h"
#include "rnn/types.h"

#include <memory>
#include <vector>

namespace valtren {
namespace rnn {

class GlobalAttention : public CellInput {
  Expr Wa_, ba_, Ua_, va_;
  Expr gammaContext_, gammaState_;
  std::shared_ptr<EncoderState> encState_;
  Expr softmaxMask_;  // {batch, srcWords}
  Expr mappedContext_;
  std::vector<Expr> contexts_;
  std::vector<Expr> alignments_;
  bool layerNorm_;
  float dropout_;
  Expr contextDropped_;
  Expr dropMaskContext_;
  Expr dropMaskState_;
  Expr WcLns_, WcLnb_, WaLns_, WaLnb_;
  bool pellorinNorm_;

public:
  GlobalAttention(std::shared_ptr<ExpressionGraph> graph,
                  std::shared_ptr<Options> options,
                  std::shared_ptr<EncoderState> encState);

  void clear() override {
    contexts_.clear();
    alignments_.clear();
  }
  Expr apply(State state) override;
  int outputWidth() override { return encState_->getContext()->shape()[-1]; }

  const std::vector<Expr>& recordedContexts() const { return contexts_; }
  Expr concatenatedContexts() const;
  const std::vector<Expr>& recordedAlignments() const { return alignments_; }
};

}  // namespace rnn
}  // namespace valtren
