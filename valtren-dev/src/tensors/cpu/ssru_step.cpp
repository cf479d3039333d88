/*
 * Blends state c and input x through a gate, s = sigmoid(f), into a new cell value v = s * c + (1
 * - s) * x, whose positive part is the step's output; a mask value, when given, scales both for
 * its whole row. SSRUStep checks the operands, packs their raw pointers into an SSRURows and hands
 * that to one kernel. The result tensor holds all cell values first, then all outputs.
 * SSRUStepGrad reads its adjoint in that same layout and computes s and v again from the inputs.
 */
#include "tensors/cpu/ssru_step.h"

#include "common/logging.h"
#include "functional/float32x4.h"
#include "functional/math.h"
#include "tensors/cpu/rows_of.h"
#include "tensors/cpu/ssru_step_kernels.h"

#include "kwantmul/cpu_type.h"

namespace valtren {
namespace cpu {

void SSRUStepScalar(const SSRURows& a) {
  for(int r = 0; r < a.rows; ++r) {
    const std::size_t base = std::size_t(r) * a.cols;
    const float m = a.mask ? a.mask[r] : 1.0f;
    for(int k = 0; k < a.cols; ++k) {
      const std::size_t i = base + k;
      const float s = functional::sigmoid(a.f[i]);
      // With s = 0.25, c = 2 and x = -2, v is 0.5 - 1.5 = -1: the cell keeps -1 while the output
      // becomes 0.
      const float v = s * a.c[i] + (1.0f - s) * a.x[i];
      const float h = v > 0.0f ? v : 0.0f;
      a.cell[i] = a.mask ? v * m : v;
      a.output[i] = a.mask ? h * m : h;
    }
  }
}

void SSRUStepX4(const SSRURows& a) {
  const float32x4 one(1.0f);
  for(int r = 0; r < a.rows; ++r) {
    const std::size_t base = std::size_t(r) * a.cols;
    const float32x4 m(a.mask ? a.mask[r] : 1.0f);
    // Loads and stores are whole groups of four, so cols must be a multiple of 4: at 6, the second
    // group would run two floats into the next row.
    for(int k = 0; k < a.cols; k += 4) {
      const std::size_t i = base + k;
      const float32x4 s = functional::sigmoidFloat32x4(float32x4::load(a.f + i));
      const float32x4 v = s * float32x4::load(a.c + i) + (one - s) * float32x4::load(a.x + i);
      const float32x4 h = _mm_max_ps(_mm_setzero_ps(), v);
      (a.mask ? v * m : v).store(a.cell + i);
      (a.mask ? h * m : h).store(a.output + i);
    }
  }
}

namespace {

typedef void (*RowKernel)(const SSRURows&);

// The one place that picks the wide kernel, at the level the integer products run at (the
// processor's, lowered by KWANTMUL_CPUID).
RowKernel pickWideKernel() {
  kwantmul::CPUType level = kwantmul::DetectCPU();
  // Widest first, since a processor at the AVX512BW level passes the AVX2 test too.
  if(level >= kwantmul::CPUType::AVX512BW)
    return avx512::SSRUStepRows;
  if(level >= kwantmul::CPUType::AVX2)
    return avx2::SSRUStepRows;
  return SSRUStepX4;
}

// Compares only the number of elements, so a differently shaped tensor of the same size passes.
void requireRows(const char* role, const Tensor& t, std::size_t elements) {
  matchOrAbort<float>(t->type());
  ABORT_IF(std::size_t(t->shape().elements()) != elements, "SSRU step: {} has shape {}, expected {} values", role,
           t->shape(), elements);
}

struct Layout {
  int rows;
  int cols;
};

// Every operand is walked row by row in step with the others; any that is too small would be read
// past its end.
Layout checkLayout(const Tensor& out, const Tensor& c, const Tensor& x, const Tensor& f, const Tensor& mask) {
  // The state's shape sets the layout: 3 rows of 8 columns ask for 48 values in the result, 24 in
  // each operand and 3 in the mask.
  const int cols = lastDim(c->shape());
  const int rows = leadingRows(c->shape());
  const std::size_t n = std::size_t(rows) * cols;
  requireRows("the result", out, 2 * n);
  requireRows("the state", c, n);
  requireRows("the input", x, n);
  requireRows("the forget gate", f, n);
  if(mask)
    requireRows("the mask", mask, std::size_t(rows));
  return {rows, cols};
}

float* dataOrNull(Tensor& t) { return t ? t->data<float>() : nullptr; }

}  // namespace

void SSRUStep(Tensor out, Tensor c, Tensor x, Tensor f, Tensor mask) {
  const Layout l = checkLayout(out, c, x, f, mask);
  if(l.rows == 0 || l.cols == 0)
    return;
  float* cell = out->data<float>();
  SSRURows a{c->data<float>(), x->data<float>(), f->data<float>(), dataOrNull(mask),
             cell,             cell + std::size_t(l.rows) * l.cols, l.rows, l.cols};
  // Chosen once, at the first call that gets here, and kept for the life of the process.
  static const RowKernel wide = pickWideKernel();
  if(l.cols % 4 == 0)
    wide(a);
  else
    SSRUStepScalar(a);
}

void SSRUStepGrad(Tensor gc, Tensor gx, Tensor gf, Tensor gmask, Tensor c, Tensor x, Tensor f, Tensor mask,
                  Tensor adj) {
  const Layout l = checkLayout(adj, c, x, f, mask);
  const std::size_t n = std::size_t(l.rows) * l.cols;
  for(Tensor* g : {&gc, &gx, &gf})
    if(*g)
      requireRows("a gradient", *g, n);
  if(gmask)
    requireRows("the mask gradient", gmask, std::size_t(l.rows));
  const float* cv = c->data<float>();
  const float* xv = x->data<float>();
  const float* fv = f->data<float>();
  const float* mv = dataOrNull(mask);
  const float* adjCell = adj->data<float>();
  const float* adjOut = adjCell + n;
  float* dc = dataOrNull(gc);
  float* dx = dataOrNull(gx);
  float* df = dataOrNull(gf);
  float* dm = dataOrNull(gmask);
  for(int r = 0; r < l.rows; ++r) {
    const float m = mv ? mv[r] : 1.0f;
    float maskSum = 0.0f;
    for(int k = 0; k < l.cols; ++k) {
      const std::size_t i = std::size_t(r) * l.cols + k;
      const float s = functional::sigmoid(fv[i]);
      const float v = s * cv[i] + (1.0f - s) * xv[i];
      const bool active = v > 0.0f;
      // The gradient at v: the output's adjoint counts only where v was positive. For v = -1, m =
      // 1 and adjoints 1 (cell) and 5 (output), g is 1.
      const float g = (adjCell[i] + (active ? adjOut[i] : 0.0f)) * m;
      if(dc)
        dc[i] += g * s;
      if(dx)
        dx[i] += g * (1.0f - s);
      if(df)
        df[i] += g * (cv[i] - xv[i]) * s * (1.0f - s);
      // Cell and output are v and its positive part times m, so the mask's gradient takes them
      // unmasked, summed over the row that shares the one mask value.
      maskSum += adjCell[i] * v + (active ? adjOut[i] * v : 0.0f);
    }
    if(dm)
      dm[r] += maskSum;
  }
}

}  // namespace cpu
}  // namespace valtren
