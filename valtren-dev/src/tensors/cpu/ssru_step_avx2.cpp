// The SSRU step at 256 bits: the lane-traits loop, built with the avx2 flags.
#include "tensors/cpu/lanes_256.h"
#include "tensors/cpu/ssru_step_loop.h"

namespace valtren {
namespace cpu {
namespace avx2 {

void SSRUStepRows(const SSRURows& a) { ssruStepRows<Lanes256>(a); }

}  // namespace avx2
}  // namespace cpu
}  // namespace valtren
