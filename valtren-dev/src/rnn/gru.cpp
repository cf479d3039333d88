/*
 * Builds two gated recurrent cells whose step is reduced to one fused graph node. applyInput
 * projects the whole input once, stepState projects the previous output, and fusedGRU combines
 * both projections with the step bias and an optional mask. Projections are 3n columns wide in the
 * order reset, update, candidate, so the concatenations in the constructors must keep that order.
 * The second cell differs from the first in where normalisation and biases are applied, which its
 * flags and parameter prefix decide.
 */
#include "rnn/gru.h"

#include "common/logging.h"
#include "rnn/cell_support.h"
#include "rnn/fused_nodes.h"

namespace valtren {
namespace rnn {

namespace {

// The mask is an optional fifth child: without one the node gets four children, not a null entry.
std::vector<Expr> withMask(std::vector<Expr> nodes, Expr mask) {
  if(mask)
    nodes.push_back(mask);
  return nodes;
}

}  // namespace

GRU::GRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const std::string prefix = opt<std::string>("prefix");
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);
  final_ = opt<bool>("final", false);

  // Gates and candidate are separate parameters joined by column, so dimState 4 gives 4x8 and 4x4,
  // then a 4x12 matrix. Swapping the operands would feed candidate weights to the gates.
  Expr U = graph->param(prefix + "_U", {dimState, 2 * dimState}, inits::glorotUniform());
  Expr Ux = graph->param(prefix + "_Ux", {dimState, dimState}, inits::glorotUniform());
  U_ = concatenate({U, Ux}, -1);
  // With dimInput 0, W_ stays null; stepState then relies on empty mapped inputs and puts a zero
  // input in their place.
  if(dimInput > 0) {
    Expr W = graph->param(prefix + "_W", {dimInput, 2 * dimState}, inits::glorotUniform());
    Expr Wx = graph->param(prefix + "_Wx", {dimInput, dimState}, inits::glorotUniform());
    W_ = concatenate({W, Wx}, -1);
  }
  Expr b = graph->param(prefix + "_b", {1, 2 * dimState}, inits::fromValue(0.f));
  Expr bx = graph->param(prefix + "_bx", {1, dimState}, inits::fromValue(0.f));
  b_ = concatenate({b, bx}, -1);

  makeDropoutMasks(*graph, dropout_, dimInput, dimState, dropMaskX_, dropMaskS_);
  // The gains span all 3n columns, so gates and candidate are normalised together here, unlike in
  // GRUPellorin.
  if(layerNorm_)
    makeLayerNormGains(*graph, prefix, dimInput, 3 * dimState, gamma1_, gamma2_);
}

std::vector<Expr> GRU::applyInput(std::vector<Expr> inputs) {
  return mapInputs(inputs, dropMaskX_, W_, layerNorm_, gamma1_);
}

State GRU::stepState(std::vector<Expr> mappedInputs, State state, Expr mask) {
  Expr s = state.output;
  Expr u = droppedProduct(s, dropMaskS_, U_);
  if(layerNorm_)
    u = layerNorm(u, gamma2_, nullptr, 1e-9f);
  Expr x = mappedInputs.empty() ? zeroInputLike(zeroInput_, u) : mappedInputs[0];
  // The undropped state enters the interpolation.
  Expr out = fusedGRU(withMask({s, x, u, b_}, mask), final_);
  // A GRU has no cell state of its own, so the incoming one is passed through unchanged.
  return {out, state.cell};
}

GRUPellorin::GRUPellorin(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const std::string prefix = opt<std::string>("prefix");
  transition_ = opt<bool>("transition", false);
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);
  final_ = opt<bool>("final", false);
  // The prefix affects arithmetic as well as parameter names: with layer normalisation,
  // "encoder_l1" takes the encoder branch in stepState and "decoder_l1" the other. Renaming a cell
  // can therefore change its results.
  encoder_ = prefix.compare(0, 7, "encoder") == 0 && prefix.size() >= 7;

  Uz_ = graph->param(prefix + "_U", {dimState, 2 * dimState}, inits::glorotUniform());
  Ux_ = graph->param(prefix + "_Ux", {dimState, dimState}, inits::glorotUniform());
  // Joined matrices serve the plain path only; with layer normalisation the blocks are multiplied
  // and normalised separately.
  if(!layerNorm_)
    U_ = concatenate({Uz_, Ux_}, -1);
  if(dimInput > 0) {
    Wz_ = graph->param(prefix + "_W", {dimInput, 2 * dimState}, inits::glorotUniform());
    Wx_ = graph->param(prefix + "_Wx", {dimInput, dimState}, inits::glorotUniform());
    if(!layerNorm_)
      W_ = concatenate({Wz_, Wx_}, -1);
  }
  bz_ = graph->param(prefix + "_b", {1, 2 * dimState}, inits::fromValue(0.f));
  bx_ = graph->param(prefix + "_bx", {1, dimState}, inits::fromValue(0.f));
  // The fused node adds b_ after the projections are summed. Without normalisation it carries all
  // the biases; with it, biases are added around the normalisation instead and b_ is zero, so that
  // none counts twice. An encoder transition is the exception: stepState adds bz_ itself and only
  // bx_ comes through b_.
  if(!layerNorm_)
    b_ = concatenate({bz_, bx_}, -1);
  else if(encoder_ && transition_)
    b_ = concatenate({graph->constant({1, 2 * dimState}, inits::fromValue(0.f)), bx_}, -1);
  else
    b_ = graph->constant({1, 3 * dimState}, inits::fromValue(0.f));

  makeDropoutMasks(*graph, dropout_, dimInput, dimState, dropMaskX_, dropMaskS_);
  if(layerNorm_) {
    if(dimInput) {
      Wlns_ = graph->param(prefix + "_W_lns", {1, 2 * dimState}, inits::fromValue(1.f));
      Wlnb_ = graph->param(prefix + "_W_lnb", {1, 2 * dimState}, inits::fromValue(0.f));
      Wxlns_ = graph->param(prefix + "_Wx_lns", {1, dimState}, inits::fromValue(1.f));
      Wxlnb_ = graph->param(prefix + "_Wx_lnb", {1, dimState}, inits::fromValue(0.f));
    }
    Ulns_ = graph->param(prefix + "_U_lns", {1, 2 * dimState}, inits::fromValue(1.f));
    Ulnb_ = graph->param(prefix + "_U_lnb", {1, 2 * dimState}, inits::fromValue(0.f));
    Uxlns_ = graph->param(prefix + "_Ux_lns", {1, dimState}, inits::fromValue(1.f));
    Uxlnb_ = graph->param(prefix + "_Ux_lnb", {1, dimState}, inits::fromValue(0.f));
  }
}

std::vector<Expr> GRUPellorin::applyInput(std::vector<Expr> inputs) {
  if(inputs.empty())
    return {};
  Expr input = joinInputs(inputs);
  if(dropMaskX_)
    input = input * dropMaskX_;
  if(!layerNorm_)
    return {dot(input, W_)};
  // These biases go in before normalisation. When final_ is set on a cell outside the encoder,
  // stepState adds them on the state side instead.
  Expr a = final_ ? dot(input, Wz_) : affine(input, Wz_, bz_);
  Expr c = final_ ? dot(input, Wx_) : affine(input, Wx_, bx_);
  a = layerNorm(a, Wlns_, Wlnb_, 1e-5f);
  c = layerNorm(c, Wxlns_, Wxlnb_, 1e-5f);
  return {concatenate({a, c}, -1)};
}

State GRUPellorin::stepState(std::vector<Expr> mappedInputs, State state, Expr mask) {
  Expr s = state.output;
  // Dropout touches only the projection; the fused node still gets the undropped s.
  Expr sd = dropMaskS_ ? s * dropMaskS_ : s;
  Expr u;
  if(!layerNorm_) {
    u = dot(sd, U_);
  } else {
    Expr p, q;
    if(encoder_) {
      p = layerNorm(dot(sd, Uz_), Ulns_, Ulnb_, 1e-5f);
      q = layerNorm(dot(sd, Ux_), Uxlns_, Uxlnb_, 1e-5f);
      if(transition_)
        p = p + bz_;
    } else {
      // A transition has no input projection to carry the biases, and a final_ cell leaves them
      // out of its own, so in both cases the state side adds them.
      const bool withBias = final_ || transition_;
      p = layerNorm(withBias ? affine(sd, Uz_, bz_) : dot(sd, Uz_), Ulns_, Ulnb_, 1e-5f);
      q = layerNorm(withBias ? affine(sd, Ux_, bx_) : dot(sd, Ux_), Uxlns_, Uxlnb_, 1e-5f);
    }
    u = concatenate({p, q}, -1);
  }
  Expr x;
  // A transition step ignores mapped inputs even when some are passed; other cells abort without
  // them.
  if(transition_) {
    x = zeroInputLike(zeroInput_, u);
  } else {
    ABORT_IF(mappedInputs.empty(), "GRU cell {} expects input", opt<std::string>("prefix"));
    x = mappedInputs[0];
  }
  Expr out = fusedGRU(withMask({s, x, u, b_}, mask), final_);
  return {out, state.cell};
}

}  // namespace rnn
}  // namespace valtren
