/*
 * Computes an LSTM step with two fused nodes that share the same projections of input and previous
 * output. The cell node runs first, because the output node reads the new cell state. Both
 * projections and the bias are 4n wide in forget, input, candidate, output order.
 */
#include "rnn/lstm.h"

#include "rnn/cell_support.h"
#include "rnn/fused_nodes.h"

namespace valtren {
namespace rnn {

FastLSTM::FastLSTM(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : Cell(std::move(options)) {
  const int dimInput = opt<int>("dimInput");
  const int dimState = opt<int>("dimState");
  const std::string prefix = opt<std::string>("prefix");
  layerNorm_ = opt<bool>("layer-normalization", false);
  dropout_ = opt<float>("dropout", 0.f);

  U_ = graph->param(prefix + "_U", {dimState, 4 * dimState}, inits::glorotUniform());
  if(dimInput)
    W_ = graph->param(prefix + "_W", {dimInput, 4 * dimState}, inits::glorotUniform());
  b_ = graph->param(prefix + "_b", {1, 4 * dimState}, inits::fromValue(0.f));

  makeDropoutMasks(*graph, dropout_, dimInput, dimState, dropMaskX_, dropMaskS_);
  if(layerNorm_)
    makeLayerNormGains(*graph, prefix, dimInput, 4 * dimState, gamma1_, gamma2_);
}

std::vector<Expr> FastLSTM::applyInput(std::vector<Expr> inputs) {
  return mapInputs(inputs, dropMaskX_, W_, layerNorm_, gamma1_);
}

State FastLSTM::stepState(std::vector<Expr> mappedInputs, State state, Expr mask) {
  Expr s = state.output;
  Expr c = state.cell;
  Expr u = droppedProduct(s, dropMaskS_, U_);
  if(layerNorm_)
    u = layerNorm(u, gamma2_, nullptr, 1e-9f);
  Expr x = mappedInputs.empty() ? zeroInputLike(zeroInput_, u) : mappedInputs[0];
  // The mask goes to the cell node only; the output node takes exactly four children and sees
  // masking through nextCell.
  std::vector<Expr> cellNodes = {c, x, u, b_};
  if(mask)
    cellNodes.push_back(mask);
  Expr nextCell = fusedLSTMCell(cellNodes);
  Expr nextOutput = fusedLSTMOutput({nextCell, x, u, b_});
  // State lists the output first and the cell second, the reverse of the order in which they are
  // computed.
  return {nextOutput, nextCell};
}

}  // namespace rnn
}  // namespace valtren
