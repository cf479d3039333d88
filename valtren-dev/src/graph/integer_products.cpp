#include "graph/integer_products.h"

#include "common/logging.h"
#include "graph/expression_operators.h"
#include "graph/integer_nodes.h"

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
Expr integerProduct(Expr a, Expr b, Expr bias, bool transA, bool transB, float scale, bool shifted) {
  checkOperands<vtype>(a, b, bias, transA, transB);
  // Only the 8-bit product has an unsigned-A form.
  shifted = shifted && vtype == Type::int8;

  const ShiftCorrectedBias* corrected = asShiftCorrected(bias);
  if(corrected) {
    ABORT_IF(!shifted, "A bias corrected for the shifted product cannot serve the {} {} product",
             precisionName<vtype>(), vtype == Type::int8 ? "unshifted" : "integer");
    ABORT_IF(corrected->correctionScale() != scale,
             "A bias corrected for a product scaled by {} cannot serve a product scaled by {}",
             corrected->correctionScale(), scale);
  }

  bool alpha = b->graph()->getBackend()->isPrecomputedAlpha();
  Expr quantMultA = alpha ? Expression<fetchAlphaFromModelNodeOp>(b)
                          : Expression<QuantMultNodeOp<vtype>>(a, true, b->name());
  if(transA)
    a = transpose(a);
  Expr preparedA = Expression<PrepareANodeOp<vtype>>(a, quantMultA, scale, shifted);

  Expr quantMultB = Expression<QuantMultNodeOp<vtype>>(b, false, std::string());
  Expr preparedB = isKwantmulType(b->valueType()) ? b
                                                  : Expression<PrepareBNodeOp<vtype>>(b, quantMultB, scale, transB);

  if(shifted && !corrected) {
    if(bias)
      bias = Expression<PrepareBiasForBNodeOp>(bias, preparedB, quantMultA, quantMultB, scale);
    else
      bias = Expression<PrepareFakeBiasForBNodeOp>(preparedB, quantMultA, quantMultB, scale);
  }

  if(bias)
    return Expression<AffineNodeOp<vtype>>(preparedA, preparedB, bias, scale, shifted);
  return Expression<DotNodeOp<vtype>>(preparedA, preparedB, scale);
}

template Expr integerProduct<Type::int8>(Expr, Expr, Expr, bool, bool, float, bool);
template Expr integerProduct<Type::int16>(Expr, Expr, Expr, bool, bool, float, bool);

}  // namespace integer
}  // namespace cpu
}  // namespace valtren
