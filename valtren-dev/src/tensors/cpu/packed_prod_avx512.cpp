/*
 * Instantiates the shared packed-weight loops with the sixteen-lane traits, which makes panels 32
 * columns wide and blocks at most eight rows of A; all arguments pass through unchanged.
 */
#include "tensors/cpu/lanes_512.h"
#include "tensors/cpu/packed_prod_kernels.h"
#include "tensors/cpu/packed_prod_loops.h"

namespace valtren {
namespace cpu {
namespace avx512 {

void PackedProd(std::int64_t m,
                std::int64_t n,
                std::int64_t k,
                float alpha,
                const float* a,
                std::int64_t lda,
                const float* panels,
                const float* bias,
                float* c,
                std::int64_t ldc,
                bool relu) {
  packed_prod::product<Lanes512>(m, n, k, alpha, a, lda, panels, bias, c, ldc, relu);
}

}  // namespace avx512
}  // namespace cpu
}  // namespace valtren
