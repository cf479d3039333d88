#include "kwantmul/register_256.h"
#include "kwantmul/quantize_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace avx2 {

void Quantize16(const float* input, int16_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register256, int16_t, QuantizeTiles<Register256>::Tile16>(input, output, quant_mult, size);
}

void Quantize8(const float* input, int8_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register256, int8_t, QuantizeTiles<Register256>::Tile8>(input, output, quant_mult, size);
}

void QuantizeU8(const float* input, uint8_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register256, uint8_t, QuantizeTiles<Register256>::TileU8>(input, output, quant_mult, size);
}

}  // namespace avx2
}  // namespace kwantmul
