/*
 * Instantiates the shared range statistics with 256-bit registers; both functions pass their begin
 * and end pointers straight on and keep no state.
 */
#include "kwantmul/register_256.h"
#include "kwantmul/quantize_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace avx2 {

float MaxAbsolute(const float* begin, const float* end) { return MaxAbsoluteRange<Register256>(begin, end); }

MeanDeviation VectorMeanStd(const float* begin, const float* end, bool absolute) {
  return MeanStdRange<Register256>(begin, end, absolute);
}

}  // namespace avx2
}  // namespace kwantmul
