#pragma once

// The step kernels of each instruction set over raw rows (the wide ones written once in
// ssru_step_loop.h). ssru_step.cpp picks one; the tests call every level the machine has. The
// wide ones compute lane for lane what the four-lane kernel computes (the same exponential, the
// same order of operations), so they are only used where the four-lane kernel would be: cols a
// multiple of 4.

namespace valtren {
namespace cpu {

struct SSRURows {
  const float* c;
  const float* x;
  const float* f;
  const float* mask;  // null: every row counts fully
  float* cell;        // rows x cols
  float* output;      // rows x cols
  int rows;
  int cols;
};

void SSRUStepScalar(const SSRURows& a);
// cols a multiple of 4.
void SSRUStepX4(const SSRURows& a);

namespace avx2 {
void SSRUStepRows(const SSRURows& a);
}  // namespace avx2

namespace avx512 {
void SSRUStepRows(const SSRURows& a);
}  // namespace avx512

}  // namespace cpu
}  // namespace valtren
