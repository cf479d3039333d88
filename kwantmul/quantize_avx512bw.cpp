#include "kwantmul/register_512.h"
#include "kwantmul/quantize_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace avx512bw {

void Quantize16(const float* input, int16_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register512, int16_t, QuantizeTiles<Register512>::Tile16>(input, output, quant_mult, size);
}

void Quantize8(const float* input, int8_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register512, int8_t, QuantizeTiles<Register512>::Tile8>(input, output, quant_mult, size);
}

void QuantizeU8(const float* input, uint8_t* output, float quant_mult, uint32_t size) {
  QuantizeRange<Register512, uint8_t, QuantizeTiles<Register512>::TileU8>(input, output, quant_mult, size);
}

}  // namespace avx512bw
}  // namespace kwantmul
