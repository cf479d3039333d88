// The softmax rows at 512 bits: the lane-traits loop, built with the avx512 flags.
#include "tensors/cpu/lanes_512.h"
#include "tensors/cpu/softmax_loop.h"

namespace valtren {
namespace cpu {
namespace avx512 {

void SoftmaxRows(const float* in, float* out, int rows, int cols) { softmaxRows<Lanes512>(in, out, rows, cols); }

void LogSoftmaxRows(const float* in, float* out, int rows, int cols) { logSoftmaxRows<Lanes512>(in, out, rows, cols); }

void LogSoftmaxRowPlus(const float* in, float* out, int cols, float add, float* bounds) {
  logSoftmaxRowPlus<Lanes512>(in, out, cols, add, bounds);
}

void LogSoftmaxRowBounds(
    const float* in, int cols, float add, float* bounds, float* shiftAndLogSum, const float* ahead) {
  logSoftmaxRowBounds<Lanes512>(in, cols, add, bounds, shiftAndLogSum[0], shiftAndLogSum[1], ahead);
}

}  // namespace avx512
}  // namespace cpu
}  // namespace valtren
