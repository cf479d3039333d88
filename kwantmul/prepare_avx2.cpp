#include "kwantmul/register_256.h"
#include "kwantmul/prepare_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace avx2 {

void PrepareB16(const float* input, int16_t* output, float quant_mult, uint32_t K, uint32_t N) {
  PrepareRowMajor<Register256>("PrepareB16", input, output, quant_mult, K, N);
}

void PrepareBTransposed16(const float* input, int16_t* output, float quant_mult, uint32_t K, uint32_t N) {
  PrepareTransposed<Register256>("PrepareBTransposed16", input, output, quant_mult, K, N);
}

void PrepareBQuantizedTransposed16(const int16_t* input, int16_t* output, uint32_t K, uint32_t N) {
  PrepareQuantizedTransposed<Register256>("PrepareBQuantizedTransposed16", input, output, K, N);
}

void PrepareB8(const float* input, int8_t* output, float quant_mult, uint32_t K, uint32_t N) {
  PrepareRowMajor<Register256>("PrepareB8", input, output, quant_mult, K, N);
}

void PrepareBTransposed8(const float* input, int8_t* output, float quant_mult, uint32_t K, uint32_t N) {
  PrepareTransposed<Register256>("PrepareBTransposed8", input, output, quant_mult, K, N);
}

void PrepareBQuantizedTransposed8(const int8_t* input, int8_t* output, uint32_t K, uint32_t N) {
  PrepareQuantizedTransposed<Register256>("PrepareBQuantizedTransposed8", input, output, K, N);
}

}  // namespace avx2
}  // namespace kwantmul
