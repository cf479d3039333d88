#pragma once

// Graph nodes of the quantised matrix product. A product A * B (+ bias) becomes a short chain:
// the quantisation multipliers of A and B, A quantised, B quantised into the kernels' prepared
// layout, for the shifted 8-bit form a bias row that takes the shift back out, and the product,
// which multiplies with the integer kernels and writes float32 straight into its value.
//
// vtype is Type::int8 (8-bit nodes) or Type::int16 (16-bit nodes). Every node checks at
// construction that its children suit it: a node never reads an operand with the kernels of the
// other precision or past its end. The nodes serve inference only.
//
// Identity: B-side nodes over a parameter are memoised in inference mode, so the work on B runs
// once per parameter for the life of the graph; A-side nodes and the products run on every pass.

#include "common/types.h"
#include "graph/expression_graph.h"
#include "graph/node.h"
#include "graph/node_operators_binary.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace valtren {
namespace cpu {
namespace integer {

// Element type of B in the prepared layout of a precision (kwantmul8 or kwantmul16).
template <Type vtype> constexpr Type preparedType() {
  static_assert(vtype == Type::int8 || vtype == Type::int16, "integer products are 8-bit or 16-bit");
  return vtype == Type::int8 ? Type::kwantmul8 : Type::kwantmul16;
}

// A bias row that already removes the excess of the shifted 8-bit product (its unsigned A adds
// 127 times every column sum of B). The chain uses such a bias as it is and corrects every other
// one; the mark is carried by the node's class, so it survives any renaming.
class ShiftCorrectedBias {
public:
  explicit ShiftCorrectedBias(float scale) : correctionScale_(scale) {}
  virtual ~ShiftCorrectedBias() {}
  // The product scale the correction was made for.
  float correctionScale() const { return correctionScale_; }

private:
  float correctionScale_;
};

// The mark of a bias node, or null for a bias that still needs the correction.
const ShiftCorrectedBias* asShiftCorrected(const Expr& bias);

// The quantisation multiplier of A or B, a {1} float32 value. 8-bit: 127 / max |x| for float x
// (infinite for an all-zero x), the multiplier stored with a prepared x; 16-bit: always 1024.
// Named after B (operand A: bname + "_QuantMultA") or after the matrix (operand B: its name +
// "_QuantMultB"). The operand-A node is computed on every pass.
template <Type vtype> class QuantMultNodeOp : public UnaryNodeOp {
private:
  bool isA_;

public:
  QuantMultNodeOp(Expr matrix, bool isA, const std::string& bname);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return isA_ ? "kwantmulQuantMultA" : "kwantmulQuantMultB"; }

  // The name's hash, so that a later build finds the memoised node; equality also asks for the
  // same matrix and precision, so two unnamed operands never share a multiplier.
  std::size_t hash() override;
  bool equal(Expr node) override;

  bool isA() const { return isA_; }
};

// A's multiplier taken from the model parameter B's name + "_QuantMultA" ("F0::" put in front of a
// name that does not begin with "F"). Its value becomes that parameter's tensor; a model without
// the parameter aborts in the forward pass.
class fetchAlphaFromModelNodeOp : public UnaryNodeOp {
public:
  explicit fetchAlphaFromModelNodeOp(Expr b);

  // The value is the parameter's own tensor, so nothing is allocated for it.
  void allocate() override {}
  NodeOps forwardOps() override;

  const std::string type() override { return "alphaNodeOp"; }

  std::size_t hash() override;
  bool equal(Expr node) override;
};

// A (float32) quantised with its multiplier into int8 or int16; for the shifted product into the
// unsigned bytes 0..254 (quantised value + 127) and named A's name + "_shifted". The clip value
// is kept for inspection only.
template <Type vtype> class PrepareANodeOp : public NaryNodeOp {
private:
  float clipValue_;
  float multiplier_{0.f};
  bool shifted_;

public:
  PrepareANodeOp(Expr a, Expr quantMultA, float clipValue, bool shifted);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "kwantmulPrepareA"; }

  float clipValue() const { return clipValue_; }
  // Set by the forward pass.
  float multiplier() const { return multiplier_; }
  bool isShifted() const { return shifted_; }
};

// B (K x N float32, or N x K with transpose) quantised and laid out for the kernels of the running
// level, value K x N of the prepared type. A B that is already prepared is passed through: the
// value is B's own tensor. N must be a multiple of 8.
template <Type vtype> class PrepareBNodeOp : public NaryNodeOp {
private:
  float clipValue_;
  float multiplier_{0.f};
  bool transpose_;

public:
  PrepareBNodeOp(Expr b, Expr quantMultB, float clipValue, bool transpose);

  void allocate() override;
  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "kwantmulPrepareB"; }

  float clipValue() const { return clipValue_; }
  // Set by the forward pass.
  float multiplier() const { return multiplier_; }
  bool isTransposed() const { return transpose_; }
};

// bias[j] - 127 * scale * s_j / (qA * qB), s_j the sum of column j of the prepared 8-bit B: the
// bias of the shifted product that then equals the unshifted one. Named bias's name +
// "_Prepared". Memoised only with a precomputed A multiplier (otherwise qA changes every pass).
class PrepareBiasForBNodeOp : public NaryNodeOp, public ShiftCorrectedBias {
public:
  PrepareBiasForBNodeOp(Expr bias, Expr preparedB, Expr quantMultA, Expr quantMultB, float scale = 1.f);

  NodeOps forwardOps() override;

  const std::string type() override { return "prepareBias"; }

  std::size_t hash() override;
  bool equal(Expr node) override;
};

// The same correction for a product without a bias of its own: {1, N}, named B's name +
// "_FakeBias"; it becomes the product's bias.
class PrepareFakeBiasForBNodeOp : public NaryNodeOp, public ShiftCorrectedBias {
public:
  PrepareFakeBiasForBNodeOp(Expr preparedB, Expr quantMultA, Expr quantMultB, float scale = 1.f);

  NodeOps forwardOps() override;

  const std::string type() override { return "prepareFakeBias"; }

  std::size_t hash() override;
  bool equal(Expr node) override;
};

// scale * A * B from the quantised A (a PrepareANodeOp of the same precision, not shifted) and a
// prepared B; value A's shape with the last extent N, float32.
template <Type vtype> class DotNodeOp : public NaryNodeOp {
private:
  float scale_;

public:
  DotNodeOp(Expr preparedA, Expr preparedB, float scale);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "kwantmulDot"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  float scale() const { return scale_; }
};

// scale * A * B + bias; the bias (N floats) is added unscaled. Shifted (8-bit only): A holds the
// unsigned form and the bias must be the corrected one.
template <Type vtype> class AffineNodeOp : public NaryNodeOp {
private:
  float scale_;
  bool shifted_;
  bool relu_;

public:
  // With relu, the results go through the element-wise ReLU in place once the product is stored.
  AffineNodeOp(Expr preparedA, Expr preparedB, Expr bias, float scale, bool shifted, bool relu = false);

  NodeOps forwardOps() override;
  NodeOps backwardOps() override;

  const std::string type() override { return "kwantmulAffine"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  float scale() const { return scale_; }
  bool isShifted() const { return shifted_; }
};

// Chosen columns of a prepared B (K x N), in the given order, repetitions allowed: again a
// prepared K x count matrix with B's multiplier. The count must be a multiple of 8 and every index
// below N. Named after B; computed on every pass (the shortlist changes per batch).
template <Type vtype> class SelectColumnsBNodeOp : public UnaryNodeOp {
private:
  float clipValue_;
  float multiplier_{0.f};
  std::vector<IndexType> indices_;

public:
  SelectColumnsBNodeOp(Expr preparedB, const std::vector<IndexType>& indices, float clipValue);

  NodeOps forwardOps() override;

  const std::string type() override { return "kwantmulSelectColumnsB"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  float clipValue() const { return clipValue_; }
  // Set by the forward pass.
  float multiplier() const { return multiplier_; }
  const std::vector<IndexType>& indices() const { return indices_; }
};

// Columns of a corrected bias row that keep the mark, for products over selected columns of the
// same B. Selecting with a plain column selection would drop the mark and have the bias corrected
// a second time.
class CorrectedBiasColumnsNodeOp : public ColsNodeOp, public ShiftCorrectedBias {
public:
  CorrectedBiasColumnsNodeOp(Expr correctedBias, Expr indices);

  std::size_t hash() override;
  bool equal(Expr node) override;
};

// correctedBias must carry the mark (a PrepareBiasForBNodeOp, PrepareFakeBiasForBNodeOp or
// another selection of them).
Expr selectCorrectedBiasColumns(Expr correctedBias, const std::vector<IndexType>& indices);

}  // namespace integer
}  // namespace cpu
}  // namespace valtren
