// The SSRU step at 512 bits: the lane-traits loop, built with the avx512 flags.
#include "tensors/cpu/lanes_512.h"
#include "tensors/cpu/ssru_step_loop.h"

namespace valtren {
namespace cpu {
namespace avx512 {

void SSRUStepRows(const SSRURows& a) { ssruStepRows<Lanes512>(a); }

}  // namespace avx512
}  // namespace cpu
}  // namespace valtren
