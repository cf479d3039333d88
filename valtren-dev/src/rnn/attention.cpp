/*
 * Computes attention contexts for a decoder, splitting the work between construction and each
 * step. The constructor creates the parameters and maps the encoder context once, since it does
 * not depend on the decoder state. Each apply() then maps only the state, scores it against that
 * stored result and records the context and alignment. Records pile up across calls, so clear()
 * has to run before a new sequence if its contexts are to stand alone.
 */
#include "rnn/attention.h"

#include "common/logging.h"
#include "rnn/fused_nodes.h"

namespace valtren {
namespace rnn {

GlobalAttention::GlobalAttention(std::shared_ptr<ExpressionGraph> graph,
                                 std::shared_ptr<Options> options,
                                 std::shared_ptr<EncoderState> encState)
    : CellInput(std::move(options)), encState_(std::move(encState)) {
  ABORT_IF(!encState_ || !encState_->getContext(), "Attention needs an encoder state with a context");
  ABORT_IF(!encState_->getMask(), "Attention needs the source mask of its encoder state");
  contextDropped_ = encState_->getContext();

  int dimDecState = opt<int>("dimState");
  dropout_ = opt<float>("dropout", 0.f);
  layerNorm_ = opt<bool>("layer-normalization", false);
  pellorinNorm_ = opt<bool>("pellorin-normalization", false);
  std::string prefix = opt<std::string>("prefix");
  int dimEncState = contextDropped_->shape()[-1];

  Wa_ = graph->param(prefix + "_W_comb_att", {dimDecState, dimEncState}, inits::glorotUniform());
  Ua_ = graph->param(prefix + "_Wc_att", {dimEncState, dimEncState}, inits::glorotUniform());
  va_ = graph->param(prefix + "_U_att", {dimEncState, 1}, inits::glorotUniform());
  ba_ = graph->param(prefix + "_b_att", {1, dimEncState}, inits::fromValue(0.f));

  if(dropout_ > 0.f) {
    // One row of mask values is broadcast over all words and sentences, and the state mask is
    // reused by each apply(), so the same units stay dropped at every step.
    dropMaskContext_ = graph->dropoutMask(dropout_, {1, dimEncState});
    dropMaskState_ = graph->dropoutMask(dropout_, {1, dimDecState});
    contextDropped_ = contextDropped_ * dropMaskContext_;
  }

  // Here ba_ serves as the bias of the normalisation, so the product is a plain dot. The other
  // normalised variant adds ba_ before normalising and has a separate bias for afterwards.
  if(layerNorm_ && !pellorinNorm_) {
    gammaContext_ = graph->param(prefix + "_att_gamma1", {1, dimEncState}, inits::fromValue(1.f));
    gammaState_ = graph->param(prefix + "_att_gamma2", {1, dimEncState}, inits::fromValue(1.f));
    mappedContext_ = layerNorm(dot(contextDropped_, Ua_), gammaContext_, ba_, 1e-9f);
  } else if(layerNorm_) {
    WcLns_ = graph->param(prefix + "_Wc_att_lns", {1, dimEncState}, inits::fromValue(1.f));
    WcLnb_ = graph->param(prefix + "_Wc_att_lnb", {1, dimEncState}, inits::fromValue(0.f));
    WaLns_ = graph->param(prefix + "_W_comb_att_lns", {1, dimEncState}, inits::fromValue(1.f));
    WaLnb_ = graph->param(prefix + "_W_comb_att_lnb", {1, dimEncState}, inits::fromValue(0.f));
    mappedContext_ = layerNorm(affine(contextDropped_, Ua_, ba_), WcLns_, WcLnb_, 1e-5f);
  } else {
    mappedContext_ = affine(contextDropped_, Ua_, ba_);
  }

  // {srcWords, batch, 1} -> {batch, srcWords}: the layout the scores are normalised in.
  Expr mask = encState_->getMask();
  int dimBatch = contextDropped_->shape()[-2];
  int srcWords = contextDropped_->shape()[-3];
  softmaxMask_ = transpose(reshape(mask, {srcWords, dimBatch}));
}

Expr GlobalAttention::apply(State state) {
  Expr s = state.output;
  int dimBatch = contextDropped_->shape()[-2];
  int srcWords = contextDropped_->shape()[-3];
  // A state with fewer than four axes counts as a beam of one.
  int dimBeam = s->shape().size() >= 4 ? s->shape()[-4] : 1;

  if(dropMaskState_)
    s = s * dropMaskState_;
  Expr mappedState = dot(s, Wa_);
  if(layerNorm_ && !pellorinNorm_)
    mappedState = layerNorm(mappedState, gammaState_, nullptr, 1e-9f);
  else if(layerNorm_)
    mappedState = layerNorm(mappedState, WaLns_, WaLnb_, 1e-5f);

  Expr scores = fusedAttention(va_, mappedContext_, mappedState);  // {beam, 1, srcWords, batch}
  // Softmax works on the last axis, so source words are swapped there to line up with the {batch,
  // srcWords} mask, then swapped back.
  Expr alignment = transpose(softmax(transpose(scores, {0, 1, 3, 2}), softmaxMask_), {0, 1, 3, 2});
  // With 3 beams, 7 words and 2 sentences, {3, 1, 7, 2} becomes {3, 7, 2, 1}: one weight per
  // encoder state, summed over the word axis -3.
  alignment = reshape(alignment, {dimBeam, srcWords, dimBatch, 1});

  // The attended states are the undropped context: context dropout affects only the scores.
  Expr context = scalar_product(encState_->getAttended(), alignment, -3);
  contexts_.push_back(context);
  alignments_.push_back(alignment);
  return context;
}

Expr GlobalAttention::concatenatedContexts() const {
  ABORT_IF(contexts_.empty(), "No attention context was recorded since the last clear");
  // Axis -3 has length one in each step's context, so joining there makes it the step axis, in
  // call order.
  return contexts_.size() == 1 ? contexts_[0] : concatenate(contexts_, -3);
}

}  // namespace rnn
}  // namespace valtren
