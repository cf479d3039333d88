#include "graph/integer_products.h"

#include "common/logging.h"
#include "graph/expression_operators.h"
#include "graph/integer_nodes.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace valtren {
namespace cpu {
namespace integer {

namespace {

template <Type vtype> const char* precisionName() { return vtype == Type::int8 ? "8-bit" : "16-bit"; }

int rowsOf(const Shape& shape) {
  int last = shape.dim(-1);
  return last == 0 ? 0 : shape.elements() / last;
}

// Everything the chain will ask of its operands, checked before the first node is built.
template <Type vtype> void checkOperands(const Expr& a, const Expr& b, const Expr& bias, bool transA, bool transB) {
  ABORT_IF(!a || !b, "An integer product needs both operands");
  ABORT_IF(a->valueType() != Type::float32, "Combination of types A: {} B: {} not supported", a->valueType(),
           b->valueType());
  // Prepared data of the other precision would be read with the wrong kernels.
  ABORT_IF(b->valueType() != Type::float32 && b->valueType() != preparedType<vtype>(),
           "The {} integer product cannot read a matrix of type {}", precisionName<vtype>(), b->valueType());

  // A is transposed explicitly; a prepared B is K x N whatever transB says.
  const Shape& sa = a->shape();
  int width = transA && sa.size() >= 2 ? sa.dim(-2) : sa.dim(-1);
  const Shape& sb = b->shape();
  bool prepared = isKwantmulType(b->valueType());
  int rowsB = prepared || !transB ? rowsOf(sb) : sb.dim(-1);
  int colsB = prepared || !transB ? sb.dim(-1) : rowsOf(sb);
  ABORT_IF(width != rowsB, "Matrix product requires inner dimensions to match in {}{} * {}{}", sa, transA, sb, transB);
  if(bias)
    ABORT_IF(bias->shape().elements() != colsB, "Bias of shape {} does not fit a product with {} columns",
             bias->shape(), colsB);
}

}  // namespace

// The nodes are created in the order the graph runs them: A's multiplier, A quantised, B's
// multiplier, B prepared (unless it is stored prepared), the bias correction, the product.
template <Type vtype>
Expr integerProduct(Expr a, Expr b, Expr bias, bool transA, bool transB, float scale, bool shifted, bool relu) {
  checkOperands<vtype>(a, b, bias, transA, transB);
  // Only the 8-bit product has an unsigned-A form.
  shifted = shifted && vtype == Type::int8;

  auto graph = b->graph();
  bool alpha = graph->getBackend()->isPrecomputedAlpha();

  // With a stored A multiplier, everything but A's own preparation and the product depends on
  // B and the bias alone: memoised nodes that every step would build again only to have them
  // merged with the kept ones. They are taken straight from the workspace instead.
  auto tensors = alpha ? graph->getTensors() : nullptr;
  std::uint32_t scaleBits;
  std::memcpy(&scaleBits, &scale, sizeof scaleBits);
  const Tensors::DerivedKey key{b.get(), bias.get(),
                                (std::uint64_t(scaleBits) << 32) | (std::uint64_t(vtype) << 4)
                                    | (std::uint64_t(shifted) << 1) | std::uint64_t(transB)};
  Expr quantMultA, preparedA, quantMultB, preparedB;
  if(const std::vector<Expr>* kept = tensors ? tensors->findDerived(key) : nullptr) {
    quantMultA = (*kept)[0];
    quantMultB = (*kept)[1];
    preparedB = (*kept)[2];
    if((*kept)[3])
      bias = (*kept)[3];
    if(transA)
      a = transpose(a);
    preparedA = Expression<PrepareANodeOp<vtype>>(a, quantMultA, scale, shifted);
  } else {
    // Checked here only: the nodes kept above were made from this very bias, scale and form.
    const ShiftCorrectedBias* corrected = asShiftCorrected(bias);
    if(corrected) {
      ABORT_IF(!shifted, "A bias corrected for the shifted product cannot serve the {} {} product",
               precisionName<vtype>(), vtype == Type::int8 ? "unshifted" : "integer");
      ABORT_IF(corrected->correctionScale() != scale,
               "A bias corrected for a product scaled by {} cannot serve a product scaled by {}",
               corrected->correctionScale(), scale);
    }
    const Expr given = bias;
    quantMultA = alpha ? Expression<fetchAlphaFromModelNodeOp>(b) : Expression<QuantMultNodeOp<vtype>>(a, true, b->name());
    if(transA)
      a = transpose(a);
    preparedA = Expression<PrepareANodeOp<vtype>>(a, quantMultA, scale, shifted);
    quantMultB = Expression<QuantMultNodeOp<vtype>>(b, false, std::string());
    preparedB = isKwantmulType(b->valueType()) ? b : Expression<PrepareBNodeOp<vtype>>(b, quantMultB, scale, transB);
    if(shifted && !corrected) {
      if(bias)
        bias = Expression<PrepareBiasForBNodeOp>(bias, preparedB, quantMultA, quantMultB, scale);
      else
        bias = Expression<PrepareFakeBiasForBNodeOp>(preparedB, quantMultA, quantMultB, scale);
    }
    // Remembered only when all of them, and the bias given, are kept across builds (never for a
    // B or bias selected per batch): a key naming per-step nodes would hold them and grow.
    const Expr derivedBias = bias == given ? nullptr : bias;
    bool memoised = quantMultA->memoize() && quantMultB->memoize() && preparedB->memoize()
                    && (!derivedBias || derivedBias->memoize()) && (!given || given->memoize());
    if(tensors && memoised)
      tensors->rememberDerived(key, {b, given}, {quantMultA, quantMultB, preparedB, derivedBias});
  }

  if(bias)
    return Expression<AffineNodeOp<vtype>>(preparedA, preparedB, bias, scale, shifted, relu);
  ABORT_IF(relu, "A product without a bias takes no ReLU in its node");
  return Expression<DotNodeOp<vtype>>(preparedA, preparedB, scale);
}

template Expr integerProduct<Type::int8>(Expr, Expr, Expr, bool, bool, float, bool, bool);
template Expr integerProduct<Type::int16>(Expr, Expr, Expr, bool, bool, float, bool, bool);

}  // namespace integer
}  // namespace cpu
}  // namespace valtren
