/*
 * Implements two simple recurrent cells that differ in activation, in the start values of U_ and
 * in how their gains are stored. The constructors create parameters and dropout masks,
 * applyInput() projects the inputs, and stepState() adds the projected previous output and the
 * bias. A dimInput of zero creates neither W_ nor an input mask, so such a cell must be given an
 * empty input list and then steps on its state alone.
 */
#include "rnn/elementary_cells.h"

#include "rnn/cell_support.h"

namespace valtren {
namespace rnn {

Tanh::Tanh(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  dimState_ = opt<int>("dimState");
  const std::string prefix = opt<std::string>("prefix");
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);

  U_ = graph->param(prefix + "_U", {dimState_, dimState_}, inits::glorotUniform());
  if(dimInput)
    W_ = graph->param(prefix + "_W", {dimInput, dimState_}, inits::glorotUniform());
  b_ = graph->param(prefix + "_b", {1, dimState_}, inits::fromValue(0.f));

  // The masks are made once per cell, so every step drops the same units.
  makeDropoutMasks(*graph, dropout_, dimInput, dimState_, dropMaskX_, dropMaskS_);
  // Stored three states wide; only the first dimState gains are used.
  if(layerNorm_)
    makeLayerNormGains(*graph, prefix, dimInput, 3 * dimState_, gamma1_, gamma2_);
}

// Written out instead of calling mapInputs() because the gain has to be cut to size first: with
// dimState_ 4 it holds 12 values and the slice takes the first 4.
std::vector<Expr> Tanh::applyInput(std::vector<Expr> inputs) {
  if(inputs.empty())
    return {};
  Expr xW = droppedProduct(joinInputs(inputs), dropMaskX_, W_);
  if(layerNorm_)
    xW = layerNorm(xW, slice(gamma1_, -1, Slice(0, dimState_)), nullptr, 1e-9f);
  return {xW};
}

State Tanh::stepState(std::vector<Expr> mappedInputs, State state, Expr mask) {
  Expr sU = droppedProduct(state.output, dropMaskS_, U_);
  if(layerNorm_)
    sU = layerNorm(sU, slice(gamma2_, -1, Slice(0, dimState_)), nullptr, 1e-9f);
  // The bias is added here and not in applyInput(), so it also counts when there is no input.
  Expr out = mappedInputs.empty() ? tanh(sU, b_) : tanh(mappedInputs[0], sU, b_);
  if(mask)
    return {out * mask, nullptr};
  return {out, state.cell};
}

ReLU::ReLU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const std::string prefix = opt<std::string>("prefix");
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);

  U_ = graph->param(prefix + "_U", {dimState, dimState}, inits::eye());
  if(dimInput)
    W_ = graph->param(prefix + "_W", {dimInput, dimState}, inits::glorotUniform());
  b_ = graph->param(prefix + "_b", {1, dimState}, inits::fromValue(0.f));

  makeDropoutMasks(*graph, dropout_, dimInput, dimState, dropMaskX_, dropMaskS_);
  if(layerNorm_)
    makeLayerNormGains(*graph, prefix, dimInput, dimState, gamma1_, gamma2_);
}

std::vector<Expr> ReLU::applyInput(std::vector<Expr> inputs) {
  return mapInputs(inputs, dropMaskX_, W_, layerNorm_, gamma1_);
}

State ReLU::stepState(std::vector<Expr> mappedInputs, State state, Expr mask) {
  Expr sU = droppedProduct(state.output, dropMaskS_, U_);
  // No bias goes into the normalisation, as b_ is added once to the sum below.
  if(layerNorm_)
    sU = layerNorm(sU, gamma2_, nullptr, 1e-9f);
  Expr out = mappedInputs.empty() ? relu(sU + b_) : relu((mappedInputs[0] + sU) + b_);
  // A row whose mask is 0 leaves with a zero output, not with its previous one; the cell part
  // passes through untouched.
  if(mask)
    out = out * mask;
  return {out, state.cell};
}

}  // namespace rnn
}  // namespace valtren
