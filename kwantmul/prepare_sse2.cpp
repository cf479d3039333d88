#include "kwantmul/register_128.h"
#include "kwantmul/prepare_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace sse2 {

void PrepareB16(const float* input, int16_t* output, float quant_mult, uint32_t K, uint32_t N) {
  PrepareRowMajor<Register128>("PrepareB16", input, output, quant_mult, K, N);
}

void PrepareBTransposed16(const float* input, int16_t* output, float quant_mult, uint32_t K, uint32_t N) {
  PrepareTransposed<Register128>("PrepareBTransposed16", input, output, quant_mult, K, N);
}

void PrepareBQuantizedTransposed16(const int16_t* input, int16_t* output, uint32_t K, uint32_t N) {
  PrepareQuantizedTransposed<Register128>("PrepareBQuantizedTransposed16", input, output, K, N);
}

}  // namespace sse2
}  // namespace kwantmul
