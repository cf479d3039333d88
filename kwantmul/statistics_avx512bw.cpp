/*
 * Instantiates the shared range statistics with 512-bit registers; both functions forward the
 * caller's range unchanged, so range handling lives in the templates.
 */
#include "kwantmul/register_512.h"
#include "kwantmul/quantize_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace avx512bw {

float MaxAbsolute(const float* begin, const float* end) { return MaxAbsoluteRange<Register512>(begin, end); }

MeanDeviation VectorMeanStd(const float* begin, const float* end, bool absolute) {
  return MeanStdRange<Register512>(begin, end, absolute);
}

}  // namespace avx512bw
}  // namespace kwantmul
