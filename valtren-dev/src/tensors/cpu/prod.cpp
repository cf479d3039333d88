#include "tensors/cpu/prod.h"

#include "common/logging.h"
#include "tensors/cpu/blas.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace valtren {
namespace cpu {

namespace {

// Products of axes, never a quotient of the element count: an empty axis must not divide.
std::int64_t product(const Shape& shape, int begin, int end) {
  std::int64_t result = 1;
  for(int i = begin; i < end; ++i)
    result *= shape[i];
  return result;
}

std::int64_t rowsOf(const Shape& shape) { return product(shape, 0, static_cast<int>(shape.size()) - 1); }

}  // namespace

void Prod(Tensor C, const Tensor& A, const Tensor& B, bool transA, bool transB, float beta, float scalar) {
  std::int64_t lastA = A->shape().back();
  std::int64_t lastB = B->shape().back();
  std::int64_t rowsA = rowsOf(A->shape());
  std::int64_t rowsB = rowsOf(B->shape());

  std::int64_t m = transA ? lastA : rowsA;
  std::int64_t k = transA ? rowsA : lastA;
  std::int64_t n = transB ? rowsB : lastB;

  blas::sgemm(transA, transB, m, n, k, scalar,
              A->data<float>(), lastA,
              B->data<float>(), lastB,
              beta, C->data<float>(), n);
}

void ProdBatched(Tensor C,
                 std::shared_ptr<Allocator> /*allocator*/,
                 const Tensor A,
                 const Tensor B,
                 bool transA,
                 bool transB,
                 float beta,
                 float scalar) {
  const Shape& shapeA = A->shape();
  const Shape& shapeB = B->shape();
  std::int64_t rowsA = shapeA[-2], colsA = shapeA[-1];
  std::int64_t rowsB = shapeB[-2], colsB = shapeB[-1];
  std::int64_t batchA = product(shapeA, 0, static_cast<int>(shapeA.size()) - 2);
  std::int64_t batchB = product(shapeB, 0, static_cast<int>(shapeB.size()) - 2);

  std::int64_t m = transA ? colsA : rowsA;
  std::int64_t k = transA ? rowsA : colsA;
  std::int64_t n = transB ? rowsB : colsB;

  // An operand without matrices leaves nothing to multiply.
  std::int64_t count = (batchA == 0 || batchB == 0) ? 0 : std::max(batchA, batchB);

  blas::sgemmBatch(transA, transB, m, n, k, scalar,
                   blas::BatchOperand{A->data<float>(), colsA, rowsA * colsA, batchA},
                   blas::BatchOperand{B->data<float>(), colsB, rowsB * colsB, batchB},
                   beta, C->data<float>(), n, m * n, count);
}

void CSRProd(Tensor C,
             std::shared_ptr<Allocator> /*allocator*/,
             const Tensor& values,
             const Tensor& indices,
             const Tensor& offsets,
             const Tensor& D,
             bool transS,
             bool swapOperands,
             float beta) {
  const Shape& shapeC = C->shape();
  const Shape& shapeD = D->shape();
  int rankC = static_cast<int>(shapeC.size());
  int rankD = static_cast<int>(shapeD.size());

  std::int64_t cSplit, dSplit, cOther, dOther;
  if(swapOperands) {
    cSplit = shapeC[-1];
    dSplit = shapeD[-1];
    cOther = product(shapeC, 0, rankC - 1);
    dOther = product(shapeD, 0, rankD - 1);
  } else {
    cSplit = shapeC[0];
    dSplit = shapeD[0];
    cOther = product(shapeC, 1, rankC);
    dOther = product(shapeD, 1, rankD);
  }
  ABORT_IF(cOther != dOther, "Inconsistent outer dimensions in CSR product");
  std::int64_t rowsS = (transS != swapOperands) ? dSplit : cSplit;
  ABORT_IF(static_cast<std::int64_t>(offsets->size()) != rowsS + 1, "Unexpected number of rows in CSR argument");
  ABORT_IF(values->shape() != indices->shape(), "CSR values and indices must have the same size");
  ABORT_IF(transS || swapOperands,
           "CSRProd for transS={}, swapOperands={} is not yet implemented for CPU", transS, swapOperands);
  ABORT_IF(beta != 0.f && beta != 1.f, "cpu::CSRProd only supports beta = 0 or 1");

  const float* sValues = values->data<float>();
  const std::uint32_t* sIndices = indices->data<std::uint32_t>();
  const std::uint32_t* sOffsets = offsets->data<std::uint32_t>();
  const float* dData = D->data<float>();
  float* cData = C->data<float>();
  std::uint64_t entries = values->size();
  std::uint64_t dRows = static_cast<std::uint64_t>(dSplit);

  // Offsets and column indices come with the operand: every entry a row visits must exist, and
  // every column must name a row of D, before anything is written.
  for(std::int64_t r = 0; r < rowsS; ++r) {
    std::uint32_t begin = sOffsets[r], end = sOffsets[r + 1];
    if(begin >= end)
      continue;
    ABORT_IF(end > entries, "CSR row {} ends at entry {}, beyond the {} stored entries", r, end, entries);
    for(std::uint32_t e = begin; e < end; ++e)
      ABORT_IF(sIndices[e] >= dRows,
               "CSR column index {} of entry {} is out of range for a dense operand with {} rows",
               sIndices[e], e, dRows);
  }

  std::int64_t n = cOther;
  for(std::int64_t r = 0; r < rowsS; ++r) {
    float* row = cData + r * n;
    std::uint32_t begin = sOffsets[r], end = sOffsets[r + 1];
    bool overwrite = beta == 0.f;
    if(overwrite && begin >= end) {
      std::fill(row, row + n, 0.f);
      continue;
    }
    for(std::uint32_t e = begin; e < end; ++e) {
      float v = sValues[e];
      const float* dRow = dData + static_cast<std::int64_t>(sIndices[e]) * n;
      if(overwrite) {
        for(std::int64_t j = 0; j < n; ++j)
          row[j] = v * dRow[j];
        overwrite = false;
      } else {
        for(std::int64_t j = 0; j < n; ++j)
          row[j] += v * dRow[j];
      }
    }
  }
}

}  // namespace cpu
}  // namespace valtren
