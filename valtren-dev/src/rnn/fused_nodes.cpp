/*
 * Wraps the CPU kernels for attention, GRU, LSTM and SSRU steps as graph nodes. Creating a node
 * checks operand counts and shapes, while forwardOps() and backwardOps() return closures that
 * fetch the tensors and call the kernel when they are run. Operand order is therefore a contract
 * between the creation functions, the checks and the kernels. GRU and LSTM nodes take state,
 * projected input, projected state and bias, with a mask last where one is allowed. The SSRU node
 * computes two results in one tensor, which fusedSSRU() splits again.
 */
#include "rnn/fused_nodes.h"

#include "common/logging.h"
#include "graph/expression_operators.h"
#include "graph/node_hash.h"
#include "tensors/cpu/attention.h"
#include "tensors/cpu/rnn_cells.h"
#include "tensors/cpu/ssru_step.h"

namespace valtren {
namespace rnn {

namespace {

// The kernels index x, u, b and the mask by the state's rows; sizes that do not fit would make
// them read past the end, so they are refused here.
void checkGateLayout(const char* cell, const std::vector<Expr>& nodes, std::size_t minChildren,
                     std::size_t maxChildren, int blocks) {
  // The count comes first because the checks below index operands up to 3 directly.
  ABORT_IF(nodes.size() < minChildren || nodes.size() > maxChildren, "{} step expects {} to {} operands, got {}", cell,
           minChildren, maxChildren, nodes.size());
  for(std::size_t i = 0; i < nodes.size(); ++i)
    ABORT_IF(!nodes[i], "{} step operand {} is empty", cell, i);
  const Shape& s = nodes[0]->shape();
  const std::size_t n = static_cast<std::size_t>(s[-1]);
  // A state of {8, 512} has 8 rows; with 3 blocks each row needs 1536 gate values, so both
  // projections must hold 12288. A zero-width state counts as no rows, which avoids dividing by
  // zero.
  const std::size_t rows = n == 0 ? 0 : std::size_t(s.elements()) / n;
  const std::size_t gates = std::size_t(blocks) * n;
  const char* names[] = {"state", "projected input", "projected state", "bias"};
  // The total alone is not enough: {4, 3072} also holds 12288 values, but its rows would not line
  // up with the state's. The bias is left out of this loop because it has a single row shared by
  // all.
  for(std::size_t i = 1; i < 3; ++i)
    ABORT_IF(std::size_t(nodes[i]->shape().elements()) != rows * gates || std::size_t(nodes[i]->shape()[-1]) != gates,
             "{} step: {} has shape {}, expected {} rows of {} gate values for state shape {}", cell, names[i],
             nodes[i]->shape(), rows, gates, s);
  ABORT_IF(std::size_t(nodes[3]->shape().elements()) != gates, "{} step: bias has shape {}, expected {} gate values", cell,
           nodes[3]->shape(), gates);
  // Only the number of mask values matters here, not how its axes are arranged.
  if(nodes.size() > 4)
    ABORT_IF(std::size_t(nodes[4]->shape().elements()) != rows, "{} step: mask has shape {}, expected one value for each of {} rows",
             cell, nodes[4]->shape(), rows);
}

// Gradient targets in child order: a trainable child's gradient, else an empty tensor the
// kernels skip.
std::vector<Tensor> childGradients(Node* node) {
  std::vector<Tensor> grads;
  for(auto& c : node->children())
    grads.push_back(c->trainable() ? c->grad() : Tensor());
  return grads;
}

// A missing mask shows only as a shorter list, four entries instead of five.
std::vector<Tensor> childValues(Node* node) {
  std::vector<Tensor> vals;
  for(auto& c : node->children())
    vals.push_back(c->val());
  return vals;
}

}  // namespace

// ---- attention ------------------------------------------------------------------------------

AttentionNodeOp::AttentionNodeOp(const std::vector<Expr>& nodes) : NaryNodeOp(nodes, newShape(nodes)) {}

Shape AttentionNodeOp::newShape(const std::vector<Expr>& nodes) {
  ABORT_IF(nodes.size() != 3, "Attention scores take three operands, got {}", nodes.size());
  // A context of {7, 2, 512} and a state of {3, 1, 2, 512} broadcast to {3, 7, 2, 512}. Reducing
  // the last axis to 1 leaves one score per beam, word and sentence, and va must be {512, 1} to
  // match.
  Shape shape = Shape::broadcast({nodes[1]->shape(), nodes[2]->shape()});
  const Shape& va = nodes[0]->shape();
  ABORT_UNLESS(va.size() >= 2 && va[-2] == shape[-1] && va[-1] == 1, "Wrong size");
  shape.set(-1, 1);
  return shape;
}

NodeOps AttentionNodeOp::forwardOps() {
  return {[this]() { cpu::Attention(val(), child(0)->val(), child(1)->val(), child(2)->val()); }};
}

NodeOps AttentionNodeOp::backwardOps() {
  return {[this]() {
    // The kernel writes all three gradients; a child that has none gets a scratch one.
    for(auto& c : children())
      if(!c->grad())
        c->setZeroAdjoint();
    cpu::AttentionGrad(child(0)->grad(), child(1)->grad(), child(2)->grad(), child(0)->val(), child(1)->val(),
                       child(2)->val(), grad());
  }};
}

// The single closure fills the gradients of all children at once, so the ops are simply run in
// turn and are not paired with children. The other nodes here do the same.
void AttentionNodeOp::runBackwardOps(const NodeOps& ops) {
  for(const auto& op : ops)
    op();
}

// ---- GRU ------------------------------------------------------------------------------------

GRUFastNodeOp::GRUFastNodeOp(const std::vector<Expr>& nodes, bool final)
    : NaryNodeOp((checkGateLayout("GRU", nodes, 4, 5, 3), nodes), nodes[0]->shape()), final_(final) {}

NodeOps GRUFastNodeOp::forwardOps() {
  return {[this]() { cpu::GRUFast(val(), childValues(this), final_); }};
}

NodeOps GRUFastNodeOp::backwardOps() {
  return {[this]() { cpu::GRUFastGrad(childGradients(this), childValues(this), grad(), final_); }};
}

void GRUFastNodeOp::runBackwardOps(const NodeOps& ops) {
  for(const auto& op : ops)
    op();
}

// The flag is handed to the kernel but is not an operand, so nodes with equal children can still
// differ by it. It has to enter both hash() and equal(), or such nodes could pass for duplicates
// of each other.
std::size_t GRUFastNodeOp::hash() {
  const std::uint64_t h = NaryNodeOp::hash();
  return static_cast<std::size_t>(hashing::combine(h, hashing::hashValue(final_)));
}

bool GRUFastNodeOp::equal(Expr node) {
  if(!NaryNodeOp::equal(node))
    return false;
  // The null test covers a node of another type.
  auto* other = nodeAs<GRUFastNodeOp>(node);
  return other != nullptr && other->final_ == final_;
}

// ---- LSTM -----------------------------------------------------------------------------------

LSTMCellNodeOp::LSTMCellNodeOp(const std::vector<Expr>& nodes)
    : NaryNodeOp((checkGateLayout("LSTM cell", nodes, 4, 5, 4), nodes), nodes[0]->shape()) {}

NodeOps LSTMCellNodeOp::forwardOps() {
  return {[this]() { cpu::LSTMCell(val(), childValues(this)); }};
}

NodeOps LSTMCellNodeOp::backwardOps() {
  return {[this]() { cpu::LSTMCellGrad(childGradients(this), childValues(this), grad()); }};
}

void LSTMCellNodeOp::runBackwardOps(const NodeOps& ops) {
  for(const auto& op : ops)
    op();
}

LSTMOutputNodeOp::LSTMOutputNodeOp(const std::vector<Expr>& nodes)
    : NaryNodeOp((checkGateLayout("LSTM output", nodes, 4, 4, 4), nodes), nodes[0]->shape()) {}

// Unlike the cell node, this one accepts exactly four operands, so no mask can be passed.
NodeOps LSTMOutputNodeOp::forwardOps() {
  return {[this]() { cpu::LSTMOutput(val(), childValues(this)); }};
}

NodeOps LSTMOutputNodeOp::backwardOps() {
  return {[this]() { cpu::LSTMOutputGrad(childGradients(this), childValues(this), grad()); }};
}

void LSTMOutputNodeOp::runBackwardOps(const NodeOps& ops) {
  for(const auto& op : ops)
    op();
}

// ---- SSRU -----------------------------------------------------------------------------------

SSRUNodeOp::SSRUNodeOp(const std::vector<Expr>& nodes) : NaryNodeOp(nodes, newShape(nodes)) {}

Shape SSRUNodeOp::newShape(const std::vector<Expr>& nodes) {
  // Count and null checks must precede the fit test, which dereferences the operands.
  ABORT_IF(nodes.size() < 3 || nodes.size() > 4, "SSRU step expects 3 or 4 operands, got {}", nodes.size());
  for(const auto& n : nodes)
    ABORT_IF(!n, "SSRU step operand is empty");
  ABORT_IF(!fusesSSRU(nodes[0], nodes[1], nodes[2], nodes.size() > 3 ? nodes[3] : nullptr),
           "SSRU step: state {}, input {}, forget gate {} and mask {} do not fit together", nodes[0]->shape(),
           nodes[1]->shape(), nodes[2]->shape(), nodes.size() > 3 ? nodes[3]->shape() : Shape());
  Shape shape = nodes[0]->shape();
  ABORT_IF(shape.size() == 0, "SSRU step needs a state with at least one axis");
  // Both results lie one after the other along the first axis: a state of {1, 1, 8, 512} gives {2,
  // 1, 8, 512}.
  shape.set(0, 2 * shape[0]);
  return shape;
}

NodeOps SSRUNodeOp::forwardOps() {
  return {[this]() {
    cpu::SSRUStep(val(), child(0)->val(), child(1)->val(), child(2)->val(),
                  children().size() > 3 ? child(3)->val() : Tensor());
  }};
}

NodeOps SSRUNodeOp::backwardOps() {
  return {[this]() {
    std::vector<Tensor> g = childGradients(this);
    // Without a mask there are only three gradients; resizing adds an empty fourth so that g[3]
    // exists.
    g.resize(4);
    cpu::SSRUStepGrad(g[0], g[1], g[2], g[3], child(0)->val(), child(1)->val(), child(2)->val(),
                      children().size() > 3 ? child(3)->val() : Tensor(), grad());
  }};
}

void SSRUNodeOp::runBackwardOps(const NodeOps& ops) {
  for(const auto& op : ops)
    op();
}

// ---- creation -------------------------------------------------------------------------------

Expr fusedAttention(Expr va, Expr context, Expr state) {
  // The node's {beam, srcWords, batch, 1} and the returned {beam, 1, srcWords, batch} list the
  // scores in the same order, so a reshape is enough and no transpose is needed.
  Expr scores = Expression<AttentionNodeOp>(std::vector<Expr>{va, context, state});
  const int dimBatch = context->shape()[-2];
  const int srcWords = context->shape()[-3];
  const int dimBeam = state->shape().size() >= 4 ? state->shape()[-4] : 1;
  return reshape(scores, {dimBeam, 1, srcWords, dimBatch});
}

Expr fusedGRU(const std::vector<Expr>& nodes, bool final) { return Expression<GRUFastNodeOp>(nodes, final); }
Expr fusedLSTMCell(const std::vector<Expr>& nodes) { return Expression<LSTMCellNodeOp>(nodes); }
Expr fusedLSTMOutput(const std::vector<Expr>& nodes) { return Expression<LSTMOutputNodeOp>(nodes); }

// Tells whether the operands suit the fused node; newShape() aborts on the same test, so asking
// here first avoids that abort. The first three operands must be non-null and equal in shape, as
// none of them is broadcast.
bool fusesSSRU(Expr c, Expr x, Expr f, Expr mask) {
  const Shape& s = c->shape();
  if(s.size() == 0 || x->shape() != s || f->shape() != s)
    return false;
  if(!mask)
    return true;
  // One value per row: the state's shape with a last axis of 1, leading axes of 1 left out.
  const Shape& m = mask->shape();
  // For a state of {1, 1, 8, 512} a mask of {8, 1} fits. For {1, 5, 8, 512} it does not, since the
  // missing axis is 5 long, but {5, 8, 1} does.
  if(m.size() > s.size() || m[-1] != 1)
    return false;
  // Axes are compared from the end, starting at the second last because the last was tested above.
  for(int i = 2; i <= static_cast<int>(m.size()); ++i)
    if(m[-i] != s[-i])
      return false;
  for(int i = static_cast<int>(m.size()) + 1; i <= static_cast<int>(s.size()); ++i)
    if(s[-i] != 1)
      return false;
  return true;
}

std::pair<Expr, Expr> fusedSSRU(Expr c, Expr x, Expr f, Expr mask) {
  std::vector<Expr> nodes{c, x, f};
  // The mask is appended only when present, since the node reads an operand count of three as
  // unmasked.
  if(mask)
    nodes.push_back(mask);
  Expr both = Expression<SSRUNodeOp>(nodes);
  // The split point is the length of the first axis before doubling. With length 1 the parts are 0
  // to 1 and 1 to 2, and both come from the same node, so one kernel run serves the pair.
  const int half = c->shape()[0];
  return {sliceView(both, 0, Slice(0, half)), sliceView(both, 0, Slice(half, 2 * half))};
}

}  // namespace rnn
}  // namespace valtren
