#include "kwantmul/register_128.h"
#include "kwantmul/quantize_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace sse2 {

void Quantize16(const float* input, int16_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register128, int16_t, QuantizeTiles<Register128>::Tile16>(input, output, quant_mult, size);
}

}  // namespace sse2
}  // namespace kwantmul
