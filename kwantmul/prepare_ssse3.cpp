#include "kwantmul/register_128.h"
#include "kwantmul/prepare_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace ssse3 {

void PrepareB8(const float* input, int8_t* output, float quant_mult, uint32_t K, uint32_t N) {
  PrepareRowMajor<Register128>("PrepareB8", input, output, quant_mult, K, N);
}

void PrepareBTransposed8(const float* input, int8_t* output, float quant_mult, uint32_t K, uint32_t N) {
  PrepareTransposed<Register128>("PrepareBTransposed8", input, output, quant_mult, K, N);
}

void PrepareBQuantizedTransposed8(const int8_t* input, int8_t* output, uint32_t K, uint32_t N) {
  PrepareQuantizedTransposed<Register128>("PrepareBQuantizedTransposed8", input, output, K, N);
}

}  // namespace ssse3
}  // namespace kwantmul
