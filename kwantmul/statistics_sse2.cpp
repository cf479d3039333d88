/*
 * Instantiates the shared range statistics with 128-bit registers, the narrowest width, which is
 * also what the SSSE3 level is bound to.
 */
#include "kwantmul/register_128.h"
#include "kwantmul/quantize_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace sse2 {

float MaxAbsolute(const float* begin, const float* end) { return MaxAbsoluteRange<Register128>(begin, end); }

MeanDeviation VectorMeanStd(const float* begin, const float* end, bool absolute) {
  return MeanStdRange<Register128>(begin, end, absolute);
}

}  // namespace sse2
}  // namespace kwantmul
