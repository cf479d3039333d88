/*
 * Copies or accumulates values at positions named by a uint32 index tensor. Each function checks
 * the index type, then runs checkIndices against the selected extent, and only then touches its
 * target, so an abort leaves the output as it was. The row and column kernels see tensors as
 * matrices over the last axis, while the Gather pair uses four-dimensional views and strides.
 * Forward kernels overwrite their output; the gradients add to what is already there, so repeated
 * indices sum.
 */
#include "tensors/cpu/select.h"

#include "common/logging.h"
#include "common/types.h"
#include "functional/shape.h"
#include "tensors/cpu/gather_blocks.h"
#include "tensors/cpu/rows_of.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace valtren {
namespace cpu {

namespace {

using functional::ConstantShape;

// Token ids and other outside values reach these kernels: every index is checked before any write.
void checkIndices(Tensor indices, std::uint32_t limit, const char* what) {
  // An empty index tensor passes, and with a limit of 0 any index aborts.
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const std::size_t n = indices->size();
  for(std::size_t j = 0; j < n; ++j)
    if(idx[j] >= limit)
      ABORT("{} index {} is out of range for a dimension of {}", what, idx[j], limit);
}

// A negative dimension becomes 0 instead of wrapping to a huge unsigned limit that would let every
// index through.
std::uint32_t extent(int dim) { return dim < 0 ? 0u : static_cast<std::uint32_t>(dim); }

// Views are aligned at the last axis, so axis, counted from the front of t's own shape, moves up
// by the number of missing dimensions: axis 1 of a two-dimensional tensor is view axis 3.
int viewAxis(Tensor t, int axis) {
  const int a = axis - static_cast<int>(t->shape().size()) + 4;
  ABORT_IF(a < 0 || a > 3, "Axis {} is out of range for a tensor of shape {}", axis, t->shape());
  return a;
}

// Coordinates of flat position k in a four-dimension view.
inline void coordinates(int k, const int* dims, int* p) {
  // The last axis runs fastest. With dims {1, 2, 3, 4}, k 17 gives {0, 1, 1, 1}, and 12 + 4 + 1 is
  // 17 again. A dimension of 0 would divide by zero, but such a view has no k to ask for.
  p[3] = k % dims[3];
  p[2] = (k / dims[3]) % dims[2];
  p[1] = (k / dims[3] / dims[2]) % dims[1];
  p[0] = (k / dims[3] / dims[2] / dims[1]) % dims[0];
}

}  // namespace

void Rows(Tensor out, Tensor in, Tensor indices) {
  matchOrAbort<std::uint32_t>(indices->type());
  const int c = lastDim(in->shape());
  checkIndices(indices, extent(leadingRows(in->shape())), "Row");
  const int n = static_cast<int>(indices->size());
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const float* x = in->data<float>();
  float* y = out->data<float>();
  const std::size_t bytes = static_cast<std::size_t>(c) * sizeof(float);
  // Rows of width 0 hold nothing to copy, and leaving here keeps memcpy away from pointers that
  // may be null.
  if(bytes == 0)
    return;
  for(int j = 0; j < n; ++j)
    std::memcpy(y + std::size_t(j) * c, x + std::size_t(idx[j]) * c, bytes);
}

void RowsGrad(Tensor grad, Tensor adj, Tensor indices) {
  matchOrAbort<std::uint32_t>(indices->type());
  const int c = lastDim(adj->shape());
  // Must come before the row count below, which divides by c.
  if(c == 0)
    return;
  checkIndices(indices, extent(static_cast<int>(grad->size() / c)), "Row");
  const int n = static_cast<int>(indices->size());
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const float* a = adj->data<float>();
  float* g = grad->data<float>();
  for(int j = 0; j < n; ++j) {
    float* row = g + std::size_t(idx[j]) * c;
    const float* from = a + std::size_t(j) * c;
    for(int k = 0; k < c; ++k)
      row[k] += from[k];
  }
}

void PasteRows(Tensor out, Tensor in, Tensor indices) {
  matchOrAbort<std::uint32_t>(indices->type());
  const int c = lastDim(out->shape());
  const int rows = leadingRows(out->shape());
  const int n = static_cast<int>(indices->size());
  // The loop below reads n * c values from in, so its size has to match exactly.
  ABORT_IF(lastDim(in->shape()) != c || static_cast<int>(in->size()) != n * c,
           "Cannot paste {} rows of {} into rows of {}", n, in->shape(), out->shape());
  checkIndices(indices, extent(rows), "Row");
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  // Ascending, so no row is pasted twice, which would leave the gradient two sources for one value.
  for(int j = 1; j < n; ++j)
    ABORT_IF(idx[j] <= idx[j - 1], "Rows are pasted in ascending order, not row {} after row {}", idx[j], idx[j - 1]);
  float* y = out->data<float>();
  // Rows that no index names stay zero, and with no indices the whole output is zero.
  std::fill(y, y + out->size(), 0.f);
  const float* x = in->data<float>();
  const std::size_t bytes = static_cast<std::size_t>(c) * sizeof(float);
  for(int j = 0; j < n && bytes > 0; ++j)
    std::memcpy(y + std::size_t(idx[j]) * c, x + std::size_t(j) * c, bytes);
}

// Reads back only the pasted rows; the adjoint of the zero-filled rows reaches no input.
void PasteRowsGrad(Tensor grad, Tensor adj, Tensor indices) {
  matchOrAbort<std::uint32_t>(indices->type());
  const int c = lastDim(adj->shape());
  if(c == 0)
    return;
  checkIndices(indices, extent(leadingRows(adj->shape())), "Row");
  const int n = static_cast<int>(indices->size());
  ABORT_IF(static_cast<int>(grad->size()) != n * c, "Cannot take {} rows of {} into {}", n, adj->shape(),
           grad->shape());
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const float* a = adj->data<float>();
  float* g = grad->data<float>();
  // The index is on the source side here, so each row of grad is written from one row of adj.
  for(int j = 0; j < n; ++j) {
    float* row = g + std::size_t(j) * c;
    const float* from = a + std::size_t(idx[j]) * c;
    for(int k = 0; k < c; ++k)
      row[k] += from[k];
  }
}

void Cols(Tensor out, Tensor in, Tensor indices) {
  matchOrAbort<std::uint32_t>(indices->type());
  const int c = lastDim(in->shape());
  const int r = leadingRows(in->shape());
  checkIndices(indices, extent(c), "Column");
  const int n = static_cast<int>(indices->size());
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const float* x = in->data<float>();
  float* y = out->data<float>();
  // With c 5 and indices {4, 0}, row 1 sets y[2] from x[9] and y[3] from x[5]. Unlike rows, the
  // values are scattered and are copied singly.
  for(int q = 0; q < r; ++q)
    for(int i = 0; i < n; ++i)
      y[std::size_t(q) * n + i] = x[std::size_t(q) * c + idx[i]];
}

void ColsGrad(Tensor grad, Tensor adj, Tensor indices) {
  matchOrAbort<std::uint32_t>(indices->type());
  const int c = lastDim(grad->shape());
  const int r = leadingRows(grad->shape());
  checkIndices(indices, extent(c), "Column");
  const int n = static_cast<int>(indices->size());
  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const float* a = adj->data<float>();
  float* g = grad->data<float>();
  // A column named twice receives both of its adjoint columns.
  for(int q = 0; q < r; ++q)
    for(int i = 0; i < n; ++i)
      g[std::size_t(q) * c + idx[i]] += a[std::size_t(q) * n + i];
}

void Gather(Tensor out, Tensor in, Tensor indices, int axis) {
  matchOrAbort<std::uint32_t>(indices->type());
  const ConstantShape<4> outShape(out->shape()), inShape(in->shape()), indexShape(indices->shape());
  // axis is counted in out's shape, and the resulting view axis is then used for in and indices
  // too.
  const int a = viewAxis(out, axis);
  checkIndices(indices, extent(inShape.dims[a]), "Gather");

  int blockLength = 0;
  // When the shapes allow it, whole runs of blockLength values are handled at once; blockLength is
  // filled in by this test. The loop below is the general path, one element at a time.
  if(gatherBlocksApply(outShape, inShape, indexShape, a, blockLength)) {
    GatherBlocks(outShape, inShape, indexShape, a,
                 GatherBlock{out, in, indices, blockLength, outShape.dims[a], outShape.strides[a], indexShape.bstrides[a]});
    return;
  }

  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const float* x = in->data<float>();
  float* y = out->data<float>();
  const int n = static_cast<int>(outShape.elements);
  int p[4];
  for(int k = 0; k < n; ++k) {
    coordinates(k, outShape.dims, p);
    // The index is looked up with the output's own coordinates, so this must finish before p[a] is
    // replaced. bstrides make the indices broadcast.
    int at = 0;
    for(int i = 0; i < 4; ++i)
      at += p[i] * indexShape.bstrides[i];
    p[a] = static_cast<int>(idx[at]);
    // in is addressed with plain strides and does not broadcast: its axes other than a must cover
    // out's. For in {2, 3} along its last axis, row 1 with index 2 reads x[1 * 3 + 2] = x[5].
    int from = 0;
    for(int i = 0; i < 4; ++i)
      from += p[i] * inShape.strides[i];
    y[k] = x[from];
  }
}

// Visits adj in flat order and has no block path, so values that land on the same grad position
// are added in a fixed sequence.
void GatherGrad(Tensor grad, Tensor adj, Tensor indices, int axis) {
  matchOrAbort<std::uint32_t>(indices->type());
  const ConstantShape<4> gradShape(grad->shape()), adjShape(adj->shape()), indexShape(indices->shape());
  const int a = viewAxis(grad, axis);
  checkIndices(indices, extent(gradShape.dims[a]), "Gather");

  const std::uint32_t* idx = indices->data<std::uint32_t>();
  const float* d = adj->data<float>();
  float* g = grad->data<float>();
  const int n = static_cast<int>(adjShape.elements);
  int p[4];
  for(int k = 0; k < n; ++k) {
    coordinates(k, adjShape.dims, p);
    int at = 0;
    for(int i = 0; i < 4; ++i)
      at += p[i] * indexShape.bstrides[i];
    // From here p names the position in grad that the forward pass read from.
    p[a] = static_cast<int>(idx[at]);
    int to = 0;
    for(int i = 0; i < 4; ++i)
      to += p[i] * gradShape.strides[i];
    g[to] += d[k];
  }
}

}  // namespace cpu
}  // namespace valtren
