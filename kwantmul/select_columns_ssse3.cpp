/*
 * Instantiates the register-generic column selection for 8-bit elements in 128-bit registers, so W
 * is 16 and K must be a multiple of 16.
 */
#include "kwantmul/register_128.h"
#include "kwantmul/select_columns_kernels.h"
#include "kwantmul/variants.h"

namespace kwantmul {
namespace ssse3 {

void SelectColumnsB8(const int8_t* input, int8_t* output, uint32_t K, uint32_t N,
                      const uint32_t* cols_begin, const uint32_t* cols_end) {
  SelectColumns<Register128>("SelectColumnsB8", input, output, K, N, cols_begin, cols_end);
}

}  // namespace ssse3
}  // namespace kwantmul
