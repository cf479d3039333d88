#pragma once

// The softmax and log-softmax row kernels of each instruction set, over `rows` rows of `cols`
// floats (cols >= 1; out may be in), written once in softmax_loop.h. softmax.cpp picks one;
// the tests call every level the machine has. They compute what the four-lane kernel computes,
// lane for lane the same exponentials, with the row sums folded in another order.
// LogSoftmaxRowPlus is one row of LogSoftmaxRows with `add` added to every output: the bits of
// the two one after the other, in one pass; bounds, when not null, gets the largest output of each
// run of kScoreBoundRun columns. LogSoftmaxRowBounds gives those bounds without the row, and the
// two numbers each output is made of: ((x - shiftAndLogSum[0]) - shiftAndLogSum[1]) + add; ahead,
// when not null, is a row of as many floats fetched into the cache meanwhile.

#include "tensors/cpu/score_bounds.h"

namespace valtren {
namespace cpu {

namespace avx2 {
void SoftmaxRows(const float* in, float* out, int rows, int cols);
void LogSoftmaxRows(const float* in, float* out, int rows, int cols);
void LogSoftmaxRowPlus(const float* in, float* out, int cols, float add, float* bounds);
void LogSoftmaxRowBounds(
    const float* in, int cols, float add, float* bounds, float* shiftAndLogSum, const float* ahead);
}  // namespace avx2

namespace avx512 {
void SoftmaxRows(const float* in, float* out, int rows, int cols);
void LogSoftmaxRows(const float* in, float* out, int rows, int cols);
void LogSoftmaxRowPlus(const float* in, float* out, int cols, float add, float* bounds);
void LogSoftmaxRowBounds(
    const float* in, int cols, float add, float* bounds, float* shiftAndLogSum, const float* ahead);
}  // namespace avx512

// The log of a row's sum of exponentials, as the four-lane kernel takes it. Defined in
// softmax.cpp, built without instruction-set flags, so that no shared inline code is compiled
// for a wider set than the processor may have.
float logOfRowSum(float sum);

}  // namespace cpu
}  // namespace valtren
