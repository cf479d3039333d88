// The softmax rows at 256 bits: the lane-traits loop, built with the avx2 flags.
#include "tensors/cpu/lanes_256.h"
#include "tensors/cpu/softmax_loop.h"

namespace valtren {
namespace cpu {
namespace avx2 {

void SoftmaxRows(const float* in, float* out, int rows, int cols) { softmaxRows<Lanes256>(in, out, rows, cols); }

void LogSoftmaxRows(const float* in, float* out, int rows, int cols) { logSoftmaxRows<Lanes256>(in, out, rows, cols); }

void LogSoftmaxRowPlus(const float* in, float* out, int cols, float add, float* bounds) {
  logSoftmaxRowPlus<Lanes256>(in, out, cols, add, bounds);
}

void LogSoftmaxRowBounds(
    const float* in, int cols, float add, float* bounds, float* shiftAndLogSum, const float* ahead) {
  logSoftmaxRowBounds<Lanes256>(in, cols, add, bounds, shiftAndLogSum[0], shiftAndLogSum[1], ahead);
}

}  // namespace avx2
}  // namespace cpu
}  // namespace valtren
