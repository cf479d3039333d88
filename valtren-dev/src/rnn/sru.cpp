/*
 * Implements two light recurrent cells that do all matrix products in applyInput, leaving only
 * element-wise work for each step. SRU maps its input to four tensors and SSRU to two, and each
 * stepState checks that count before unpacking them by position. The previous output is never
 * read; only the cell state carries the recurrence.
 */
#include "rnn/sru.h"

#include "common/logging.h"
#include "graph/node_initializers.h"
#include "rnn/cell_support.h"
#include "rnn/fused_nodes.h"

namespace valtren {
namespace rnn {

namespace {

// Both members are masked, so a padded position restarts the recurrence from zero.
State maskedState(Expr output, Expr cell, Expr mask) {
  if(mask)
    return {output * mask, cell * mask};
  return {output, cell};
}

}  // namespace

SRU::SRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const std::string prefix = opt<std::string>("prefix");
  // The step mixes the raw input element by element with the state, so the two widths must agree.
  ABORT_IF(dimInput != dimState, "For SRU state and input dims have to be equal");
  dropout_ = opt<float>("dropout", 0.f);
  layerNorm_ = opt<bool>("layer-normalization", false);

  W_ = graph->param(prefix + "_W", {dimInput, dimInput}, inits::glorotUniform());
  Wf_ = graph->param(prefix + "_Wf", {dimInput, dimInput}, inits::glorotUniform());
  bf_ = graph->param(prefix + "_bf", {1, dimInput}, inits::fromValue(0.f));
  Wr_ = graph->param(prefix + "_Wr", {dimInput, dimInput}, inits::glorotUniform());
  br_ = graph->param(prefix + "_br", {1, dimInput}, inits::fromValue(0.f));

  // The mask has one row of dimInput values, so it broadcasts and drops the same input columns at
  // every time step.
  if(dropout_ > 0.f)
    dropMaskX_ = graph->dropoutMask(dropout_, {1, dimInput});
  if(layerNorm_) {
    if(dimInput)
      gamma_ = graph->param(prefix + "_gamma", {1, dimState}, inits::fromValue(1.f));
    gammar_ = graph->param(prefix + "_gammar", {1, dimState}, inits::fromValue(1.f));
    gammaf_ = graph->param(prefix + "_gammaf", {1, dimState}, inits::fromValue(1.f));
  }
}

std::vector<Expr> SRU::applyInput(std::vector<Expr> inputs) {
  ABORT_IF(inputs.empty(), "SRU expects input");
  Expr input = joinInputs(inputs);
  Expr dropped = dropMaskX_ ? input * dropMaskX_ : input;
  if(layerNorm_) {
    Expr x = layerNorm(dot(dropped, W_), gamma_, nullptr, 1e-9f);
    // Here the bias is handed to the normalisation, whereas the plain path below adds it in
    // affine.
    Expr f = layerNorm(dot(dropped, Wf_), gammaf_, bf_, 1e-9f);
    Expr r = layerNorm(dot(dropped, Wr_), gammar_, br_, 1e-9f);
    return {x, f, r, input};
  }
  // The fourth entry is the undropped input, which stepState mixes straight into the output. The
  // order x, f, r, input is what stepState unpacks.
  return {dot(dropped, W_), affine(dropped, Wf_, bf_), affine(dropped, Wr_, br_), input};
}

State SRU::stepState(std::vector<Expr> mappedInputs, State state, Expr mask) {
  ABORT_IF(mappedInputs.size() != 4, "SRU step expects 4 mapped inputs, got {}", mappedInputs.size());
  Expr x = mappedInputs[0], f = mappedInputs[1], r = mappedInputs[2], input = mappedInputs[3];
  Expr c = highway(state.cell, x, f);
  // The output is built from the new c, so the cell update has to come first. Masking waits until
  // both exist, otherwise h would be computed from an already zeroed cell.
  Expr h = highway(tanh(std::vector<Expr>{c}), input, r);
  return maskedState(h, c, mask);
}

SSRU::SSRU(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options) : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const std::string prefix = opt<std::string>("prefix");
  // Cell state, projected input and gate are combined element by element, and W_ keeps the input
  // width, so a different dimState would not line up.
  ABORT_IF(dimInput != dimState, "For SSRU state and input dims have to be equal");
  dropout_ = opt<float>("dropout", 0.f);
  layerNorm_ = opt<bool>("layer-normalization", false);

  W_ = graph->param(prefix + "_W", {dimInput, dimInput}, inits::glorotUniform());
  Wf_ = graph->param(prefix + "_Wf", {dimInput, dimInput}, inits::glorotUniform());
  bf_ = graph->param(prefix + "_bf", {1, dimInput}, inits::fromValue(0.f));

  if(dropout_ > 0.f)
    dropMaskX_ = graph->dropoutMask(dropout_, {1, dimInput});
  if(layerNorm_) {
    if(dimInput)
      gamma_ = graph->param(prefix + "_gamma", {1, dimState}, inits::fromValue(1.f));
    gammaf_ = graph->param(prefix + "_gammaf", {1, dimState}, inits::fromValue(1.f));
  }
}

std::vector<Expr> SSRU::applyInput(std::vector<Expr> inputs) {
  ABORT_IF(inputs.empty(), "SSRU expects input");
  Expr input = joinInputs(inputs);
  Expr dropped = dropMaskX_ ? input * dropMaskX_ : input;
  if(layerNorm_)
    return {layerNorm(dot(dropped, W_), gamma_, nullptr, 1e-9f), layerNorm(dot(dropped, Wf_), gammaf_, bf_, 1e-9f)};
  // Two tensors suffice, since this cell has no r gate and its output does not use the raw input.
  return {dot(dropped, W_), affine(dropped, Wf_, bf_)};
}

State SSRU::stepState(std::vector<Expr> mappedInputs, State state, Expr mask) {
  ABORT_IF(mappedInputs.size() != 2, "SSRU step expects 2 mapped inputs, got {}", mappedInputs.size());
  // The cell state is the first operand on both paths below, so its absence is caught before
  // either is chosen.
  ABORT_IF(!state.cell, "SSRU step needs the previous cell state");
  Expr x = mappedInputs[0], f = mappedInputs[1];
  // One pass for the gate, the update, the output and the mask where the operands line up, as
  // they do at every step of a layer; anything else takes the general element-wise form.
  if(fusesSSRU(state.cell, x, f, mask)) {
    auto cellAndOutput = fusedSSRU(state.cell, x, f, mask);
    // fusedSSRU returns the cell first while State wants the output first, hence the swap.
    return {cellAndOutput.second, cellAndOutput.first};
  }
  // This path must compute the same step as the fused node, so a change to one belongs in both. An
  // unmasked c of -0.5 gives output 0, but the cell keeps -0.5 for the next step.
  Expr c = highway(state.cell, x, f);
  return maskedState(relu(c), c, mask);
}

}  // namespace rnn
}  // namespace valtren
