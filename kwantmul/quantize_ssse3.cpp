#include "kwantmul/register_128.h"
#include "kwantmul/quantize_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace ssse3 {

void Quantize8(const float* input, int8_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register128, int8_t, QuantizeTiles<Register128>::Tile8>(input, output, quant_mult, size);
}

void QuantizeU8(const float* input, uint8_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register128, uint8_t, QuantizeTiles<Register128>::TileU8>(input, output, quant_mult, size);
}

}  // namespace ssse3
}  // namespace kwantmul
