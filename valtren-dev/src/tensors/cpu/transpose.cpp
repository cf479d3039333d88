/*
 * Permutes tensor axes on the CPU, either overwriting the output or, for gradients, adding into
 * it. Transpose and TransposeGrad check types, axes and shapes first, because the kernels they
 * then pick index raw memory without bounds tests. Transpose tries kernels from the most specific
 * to the most general: the swap of the two middle axes, row copies, 4 x 4 blocks, single elements.
 * TransposeGrad chooses between the first and the last of these, in their adding form. A kernel
 * called directly skips the shape check, so its caller must guarantee matching shapes.
 */
#include "tensors/cpu/transpose.h"

#include "common/logging.h"
#include "common/types.h"
#include "functional/shape.h"
#include "tensors/cpu/blas.h"
#include "tensors/cpu/rows_of.h"

#include <xmmintrin.h>

#include <cstring>
#include <vector>

#include <fmt/ranges.h>

namespace valtren {
namespace cpu {

namespace {

// The size test comes first, so a shorter list is never indexed past its end.
bool isHeadSwap(const std::vector<int>& axes) {
  return axes.size() == 4 && axes[0] == 0 && axes[1] == 2 && axes[2] == 1 && axes[3] == 3;
}

bool isSwap2(const std::vector<int>& axes) { return axes.size() == 2 && axes[0] == 1 && axes[1] == 0; }

// Row j of each [r2, r1] block of rows goes to row (j / r1) + (j mod r1) * r2 of the same block.
template <bool add> void headSwap(float* out, const float* in, const Shape& inShape) {
  // With in of [2, 3, 4, c], r1 = 4 and r2 = 3, so a block has 12 rows. Row 5 is a = 1, b = 1 and
  // lands on row 1 + 1 * 3 = 4 of its block.
  const int c = lastDim(inShape);
  const int rows = leadingRows(inShape);
  const int r1 = inShape.dim(-2);
  const int r2 = inShape.dim(-3);
  const int block = r1 * r2;
  // An empty axis would make the division by block below a division by zero.
  if(c == 0 || block == 0)
    return;
  const int rest = rows / block;
  // Row j = a * r1 + b of a block, walked as (a, b): no division per row, whose rows are often
  // a head's few dozen floats.
  const float* from = in;
  for(int k = 0; k < rest; ++k) {
    // Widening k first keeps the whole product out of int arithmetic, which large tensors could
    // overflow.
    float* base = out + std::size_t(k) * block * c;
    for(int a = 0; a < r2; ++a)
      for(int b = 0; b < r1; ++b, from += c) {
        float* to = base + (std::size_t(a) + std::size_t(b) * r2) * c;
        // Resolved at compile time, so the row loop carries no test. The adding form reads out,
        // which must therefore hold valid values beforehand.
        if constexpr(add) {
          for(int i = 0; i < c; ++i)
            to[i] += from[i];
        } else {
          std::memcpy(to, from, std::size_t(c) * sizeof(float));
        }
      }
  }
}

// Four nested loops over out's view; the input is walked with its strides in permuted order.
template <bool add> void permuteElements(Tensor out, Tensor in, const std::vector<int>& axes) {
  const functional::ConstantShape<4> outShape(out->shape()), inShape(in->shape());
  const int n = static_cast<int>(axes.size());
  // The list covers the last n of the four view axes, and the d axes before them stay in place:
  // axes {1, 0} give d = 2 and perm {0, 1, 3, 2}.
  const int d = 4 - n;
  int perm[4];
  for(int i = 0; i < 4; ++i)
    perm[i] = i < d ? i : axes[i - d] + d;
  int step[4];
  for(int i = 0; i < 4; ++i)
    step[i] = inShape.strides[perm[i]];

  float* y = out->data<float>();
  const float* x = in->data<float>();
  const int* dims = outShape.dims;
  // Never reset between rows: out is written front to back without gaps, and only the input is
  // strided.
  int k = 0;
  for(int o0 = 0; o0 < dims[0]; ++o0)
    for(int o1 = 0; o1 < dims[1]; ++o1)
      for(int o2 = 0; o2 < dims[2]; ++o2) {
        const float* row = x + o0 * step[0] + o1 * step[1] + o2 * step[2];
        for(int o3 = 0; o3 < dims[3]; ++o3, ++k) {
          if constexpr(add)
            y[k] += row[o3 * step[3]];
          else
            y[k] = row[o3 * step[3]];
        }
      }
}

}  // namespace

// All four rows are loaded before the first store, and the macro transposes the registers in
// place. The unaligned loads and stores accept any float address. The element at row 1, column 2
// of in ends up at out[2 * ldOut + 1].
void transpose4x4(const float* in, int ldIn, float* out, int ldOut) {
  __m128 r0 = _mm_loadu_ps(in);
  __m128 r1 = _mm_loadu_ps(in + ldIn);
  __m128 r2 = _mm_loadu_ps(in + 2 * ldIn);
  __m128 r3 = _mm_loadu_ps(in + 3 * ldIn);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(out, r0);
  _mm_storeu_ps(out + ldOut, r1);
  _mm_storeu_ps(out + 2 * ldOut, r2);
  _mm_storeu_ps(out + 3 * ldOut, r3);
}

void Transpose0213(Tensor out, Tensor in) { headSwap<false>(out->data<float>(), in->data<float>(), in->shape()); }

void Transpose0213Add(Tensor grad, Tensor adj) { headSwap<true>(grad->data<float>(), adj->data<float>(), adj->shape()); }

// Walks out's rows in order as (k, j, i) and finds each one's source row (ok, oj, oi). With in of
// [2, 3, 4, c] and axes {2, 0, 1, 3}, the row k = 1, j = 1, i = 2 is number 1 * 3 + 6 + 2 = 11 of
// out and comes from row 1 * 12 + 2 * 4 + 1 = 21 of in.
void TransposeFirst3In4(Tensor out, Tensor in, const std::vector<int>& axes) {
  ABORT_IF(axes.size() != 4, "This function handles only 4D arrays.");
  const Shape& shape = in->shape();
  const int c = shape.dim(-1);
  const int l1 = shape.dim(axes[0]);
  const int l2 = shape.dim(axes[1]);
  const int l3 = shape.dim(axes[2]);
  const int s1 = shape.dim(1);
  const int s2 = shape.dim(2);
  const float* x = in->data<float>();
  float* y = out->data<float>();

  for(int k = 0; k < l1; ++k) {
    const int shift = k * l2 * l3;
    for(int j = 0; j < l2; ++j) {
      for(int i = 0; i < l3; ++i) {
        int oi, oj, ok;
        // The first two entries settle the case, since a permutation leaves one choice for the
        // third.
        if(axes[0] == 0) {
          if(axes[1] == 1) {
            oi = i; oj = j; ok = k;
          } else {
            oi = j; oj = i; ok = k;
          }
        } else if(axes[0] == 1) {
          if(axes[1] == 0) {
            oi = i; oj = k; ok = j;
          } else {
            oi = j; oj = k; ok = i;
          }
        } else {
          if(axes[1] == 0) {
            oi = k; oj = i; ok = j;
          } else {
            oi = k; oj = j; ok = i;
          }
        }
        const std::size_t from = std::size_t(ok) * s1 * s2 + std::size_t(oj) * s2 + oi;
        const std::size_t to = std::size_t(j) * l3 + shift + i;
        // A 1 x c copy without transposition and with scale 1, so the row arrives unchanged.
        blas::somatcopy('R', 'N', 1, c, 1.0f, x + from * c, c, y + to * c, c);
      }
    }
  }
}

// Works in 16 x 16 tiles to keep source and target rows close in cache. The two inner loops never
// compare against rows or cols, so a size that is no multiple of 16 would run over the edge. With
// 32 rows and 48 cols, the block at (4, 20) is read at 4 * 48 + 20 = 212 and written at 20 * 32 +
// 4 = 644.
void Transpose10(Tensor out, Tensor in) {
  const int rows = in->shape().dim(-2);
  const int cols = in->shape().dim(-1);
  const float* x = in->data<float>();
  float* y = out->data<float>();
  for(int tr = 0; tr < rows; tr += 16)
    for(int tc = 0; tc < cols; tc += 16)
      for(int br = tr; br < tr + 16; br += 4)
        for(int bc = tc; bc < tc + 16; bc += 4)
          transpose4x4(x + std::size_t(br) * cols + bc, cols, y + std::size_t(bc) * rows + br, rows);
}

void TransposeGeneric(Tensor out, Tensor in, const std::vector<int>& axes) { permuteElements<false>(out, in, axes); }

void TransposeGenericAdd(Tensor grad, Tensor adj, const std::vector<int>& axes) {
  permuteElements<true>(grad, adj, axes);
}

namespace {

// `axes` permutes the last axes.size() axes of `in` into `out`; the kernels index by the shapes
// and would otherwise read or write past either tensor.
void checkPermutation(const char* function, int line, const Tensor& out, const Tensor& in,
                      const std::vector<int>& axes) {
  matchOrAbort<float>(out->type());
  matchOrAbort<float>(in->type());
  const Shape &from = in->shape(), &to = out->shape();
  const int rank = static_cast<int>(from.size()), n = static_cast<int>(axes.size());
  bool valid = n <= rank && to.size() == from.size();
  std::vector<bool> seen(axes.size(), false);
  for(int i = 0; valid && i < n; ++i) {
    // The range tests must precede the lookup in seen; a repeated axis fails on that lookup.
    valid = axes[i] >= 0 && axes[i] < n && !seen[axes[i]];
    if(valid)
      seen[axes[i]] = true;
  }
  // Axes ahead of the listed ones must keep their size. For from = [8, 2, 3] and axes {1, 0}, lead
  // is 1 and to must be [8, 3, 2].
  const int lead = rank - n;
  for(int i = 0; valid && i < rank; ++i)
    valid = to.dim(i) == from.dim(i < lead ? i : lead + axes[i - lead]);
  if(!valid)
    abortAt(function, __FILE__, line, "Axes {} do not permute shape {} into shape {}", fmt::join(axes, ", "), from,
            to);
}

}  // namespace

void Transpose(Tensor out, Tensor in, const std::vector<int>& axes) {
  checkPermutation("valtren::cpu::Transpose", __LINE__, out, in, axes);
  // Must stay ahead of the next test, which the head swap would satisfy as well.
  if(isHeadSwap(axes)) {
    Transpose0213(out, in);
  } else if(axes.size() == 4 && axes[3] == 3) {
    TransposeFirst3In4(out, in, axes);
  } else if(isSwap2(axes) && in->shape().dim(-1) % 16 == 0 && in->shape().dim(-2) % 16 == 0) {
    Transpose10(out, in);
  } else {
    TransposeGeneric(out, in, axes);
  }
}

// The axes lead from adj to grad, so they are the inverse of the forward list: a forward {2, 0, 1,
// 3} needs {1, 2, 0, 3} here.
void TransposeGrad(Tensor grad, Tensor adj, const std::vector<int>& axes) {
  checkPermutation("valtren::cpu::TransposeGrad", __LINE__, grad, adj, axes);
  if(isHeadSwap(axes))
    Transpose0213Add(grad, adj);
  else
    TransposeGenericAdd(grad, adj, axes);
}

}  // namespace cpu
}  // namespace valtren
