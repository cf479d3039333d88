#pragma once

// Entry into the quantised product chain. The matrix-product operators hand a product here when
// the operand types or the backend's precision flags ask for integers; the chain quantises A,
// prepares B (once per parameter) and multiplies with the integer kernels into a float32 result.

#include "common/types.h"
#include "graph/chainable.h"

namespace valtren {
namespace cpu {
namespace integer {

// vtype is Type::int8 (8-bit chain) or Type::int16 (16-bit chain). bias may be null. shifted asks
// the 8-bit chain for the unsigned-A product with a corrected bias; the 16-bit chain ignores it.
// transA transposes A before it is quantised. relu (with a bias) takes the ReLU of the results in
// the product's node, the bits of a ReLU node after it.
template <Type vtype>
Expr integerProduct(Expr a, Expr b, Expr bias, bool transA, bool transB, float scale, bool shifted = false,
                    bool relu = false);

}  // namespace integer
}  // namespace cpu
}  // namespace valtren
