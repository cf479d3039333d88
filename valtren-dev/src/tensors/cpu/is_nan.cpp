/*
 * Scans a tensor's raw bits for NaNs and infinities, choosing word width and masks by element
 * type.
 */
#include "tensors/cpu/is_nan.h"

#include "common/float16.h"
#include "common/logging.h"
#include "common/types.h"

#include <cstdint>
#include <cstring>

namespace valtren {
namespace cpu {

namespace {

// On the bit patterns, so that neither fast-math settings nor signalling NaNs change the answer.
template <typename Bits, Bits exponentMask, Bits mantissaMask>
void scan(const void* data, std::size_t n, bool& isNaN, bool& isInf) {
  const Bits* bits = static_cast<const Bits*>(data);
  for(std::size_t i = 0; i < n; ++i) {
    const Bits b = bits[i];
    // All exponent bits set means NaN or infinity, and the mantissa decides: 0x7F800000 is an
    // infinity, 0x7FC00000 a NaN. The sign bit is in neither mask, so negative values count too.
    if((b & exponentMask) == exponentMask) {
      if(b & mantissaMask)
        isNaN = true;
      else
        isInf = true;
    }
  }
}

}  // namespace

void IsNaN(const Tensor in, std::shared_ptr<Allocator> /*allocator*/, bool& isNaN, bool& isInf) {
  // The scan only ever sets flags, so they are cleared first; an empty tensor leaves both false.
  isNaN = false;
  isInf = false;
  switch(in->type()) {
    case Type::float32:
      scan<std::uint32_t, 0x7F800000u, 0x007FFFFFu>(in->data(), in->size(), isNaN, isInf);
      break;
    case Type::float16:
      scan<std::uint16_t, 0x7C00u, 0x03FFu>(in->data(), in->size(), isNaN, isInf);
      break;
    default: ABORT("NaN check is not defined for type {}", in->type());
  }
}

}  // namespace cpu
}  // namespace valtren
