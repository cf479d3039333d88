/*
 * Instantiates the register-generic column selection for 16-bit elements in 128-bit registers, so
 * W is 8 and K must be a multiple of 8.
 */
#include "kwantmul/register_128.h"
#include "kwantmul/select_columns_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace sse2 {

void SelectColumnsB16(const int16_t* input, int16_t* output, uint32_t K, uint32_t N,
                      const uint32_t* cols_begin, const uint32_t* cols_end) {
  SelectColumns<Register128>("SelectColumnsB16", input, output, K, N, cols_begin, cols_end);
}

}  // namespace sse2
}  // namespace kwantmul
