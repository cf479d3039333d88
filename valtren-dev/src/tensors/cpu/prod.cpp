/*
 * Computes float matrix products on the CPU, dense, batched and sparse by dense, into tensors the
 * caller has already shaped. The dense ones derive the rows m, inner size k and columns n from
 * stored shapes and transpose flags, check them against the output, then hand raw pointers to the
 * small-product routines or to BLAS, as smallProdServes decides from the sizes. The sparse one
 * runs its own loops. No state is kept between calls, and the checks come before the first write
 * because the loops and kernels work on bare pointers.
 */
#include "tensors/cpu/prod.h"

#include "common/logging.h"
#include "tensors/cpu/blas.h"
#include "tensors/cpu/small_prod.h"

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

// All axes but the last fold into rows, so 2 x 3 x 4 counts as 6 rows of 4. A single axis gives an
// empty product, hence one row.
std::int64_t rowsOf(const Shape& shape) { return product(shape, 0, static_cast<int>(shape.size()) - 1); }

// The products read raw floats: a tensor of another type would be read as garbage.
void requireFloat32(const char* function, int line, const Tensor& t, const char* role) {
  if(t->type() != Type::float32)
    abortAt(function, __FILE__, line, "Matrix product {} must be float32, not {}", role, t->type());
}

}  // namespace

// Treats each operand as one flat matrix by folding its leading axes into rows; ProdBatched is the
// one that keeps them apart as separate matrices.
void Prod(Tensor C, const Tensor& A, const Tensor& B, bool transA, bool transB, float beta, float scalar) {
  const char* function = "valtren::cpu::Prod";
  requireFloat32(function, __LINE__, A, "operand A");
  requireFloat32(function, __LINE__, B, "operand B");
  requireFloat32(function, __LINE__, C, "output");
  std::int64_t lastA = A->shape().back();
  std::int64_t lastB = B->shape().back();
  std::int64_t rowsA = rowsOf(A->shape());
  std::int64_t rowsB = rowsOf(B->shape());

  // Shapes describe storage, so a transpose flag swaps the roles here while the leading dimensions
  // passed below stay lastA and lastB. A stored 5 x 3 with transA gives m = 3, k = 5 and a leading
  // dimension of 3.
  std::int64_t m = transA ? lastA : rowsA;
  std::int64_t k = transA ? rowsA : lastA;
  std::int64_t n = transB ? rowsB : lastB;
  std::int64_t innerB = transB ? lastB : rowsB;
  if(k != innerB)
    abortAt(function, __FILE__, __LINE__, "Matrix product requires inner dimensions to match in {}{} * {}{}",
            A->shape(), transA, B->shape(), transB);
  // Every row of C is written: a smaller tensor would be overrun.
  const Shape& shapeC = C->shape();
  // Only the last axis and the total must agree: an output of 2 x 3 x 4 takes a 6 x 4 product.
  if(shapeC.back() != n || product(shapeC, 0, static_cast<int>(shapeC.size())) != m * n)
    abortAt(function, __FILE__, __LINE__, "Matrix product of {} x {} values does not fit output {}", m, n, shapeC);

  if(smallProdServes(m))
    smallProd(transA, transB, m, n, k, scalar, A->data<float>(), lastA, B->data<float>(), lastB, beta,
              C->data<float>(), n);
  else
    blas::sgemm(transA, transB, m, n, k, scalar, A->data<float>(), lastA, B->data<float>(), lastB, beta,
                C->data<float>(), n);
}

// The last two axes are the matrices and the axes before them fold into a batch count. Operands
// and output are described by strides and counts, so repeating a batch copies nothing.
void ProdBatched(Tensor C,
                 std::shared_ptr<Allocator> /*allocator*/,
                 const Tensor A,
                 const Tensor B,
                 bool transA,
                 bool transB,
                 float beta,
                 float scalar,
                 const std::vector<std::int64_t>* bMatrices) {
  const char* function = "valtren::cpu::ProdBatched";
  requireFloat32(function, __LINE__, A, "operand A");
  requireFloat32(function, __LINE__, B, "operand B");
  requireFloat32(function, __LINE__, C, "output");
  const Shape& shapeA = A->shape();
  const Shape& shapeB = B->shape();
  const Shape& shapeC = C->shape();
  std::int64_t rowsA = shapeA[-2], colsA = shapeA[-1];
  std::int64_t rowsB = shapeB[-2], colsB = shapeB[-1];
  std::int64_t batchA = product(shapeA, 0, static_cast<int>(shapeA.size()) - 2);
  const std::int64_t storedB = product(shapeB, 0, static_cast<int>(shapeB.size()) - 2);
  std::int64_t batchB = storedB;
  // With a pick list the batch of B is the number of picks, and a stored matrix may be picked
  // repeatedly: picks 2, 0, 2 out of 3 stored give a batch of 3. An empty list leaves no products.
  if(bMatrices) {
    for(std::int64_t index : *bMatrices)
      if(index < 0 || index >= storedB)
        abortAt(function, __FILE__, __LINE__, "B matrix {} is not among the {} of {}", index, storedB, shapeB);
    batchB = static_cast<std::int64_t>(bMatrices->size());
  }
  // B matrix j of the product, stored or picked.
  const BatchOperand operandB{B->data<float>(), colsB, rowsB * colsB, batchB, bMatrices ? bMatrices->data() : nullptr};

  std::int64_t m = transA ? colsA : rowsA;
  std::int64_t k = transA ? rowsA : colsA;
  std::int64_t n = transB ? rowsB : colsB;
  std::int64_t innerB = transB ? colsB : rowsB;
  if(k != innerB)
    abortAt(function, __FILE__, __LINE__, "Batched matrix product requires inner dimensions to match in {}{} * {}{}",
            shapeA, transA, shapeB, transB);

  // An operand without matrices leaves nothing to multiply; otherwise the smaller batch repeats
  // over the larger one and must divide it.
  std::int64_t count = 0;
  if(batchA != 0 && batchB != 0) {
    count = std::max(batchA, batchB);
    // Batches of 6 and 2 give 6 products, the smaller batch used three times; 6 and 4 abort.
    // Neither divisor can be zero inside this branch.
    if(count % std::min(batchA, batchB) != 0)
      abortAt(function, __FILE__, __LINE__, "Batched matrix product cannot broadcast {} over {}", shapeA, shapeB);
  }

  // C takes every product, or (the gradient of a broadcast operand) fewer matrices that sum them.
  if(shapeC[-2] != m || shapeC[-1] != n)
    abortAt(function, __FILE__, __LINE__, "Batched matrix product of {} x {} matrices does not fit output {}", m, n,
            shapeC);
  std::int64_t batchC = product(shapeC, 0, static_cast<int>(shapeC.size()) - 2);
  // With 6 products, an output of 2 matrices takes 3 products each, while one of 4 aborts. The
  // zero test must precede the remainder.
  if(count != 0 && (batchC == 0 || count % batchC != 0))
    abortAt(function, __FILE__, __LINE__, "Batched matrix product of {} matrices cannot be written to output {}",
            count, shapeC);

  const BatchOperand operandA{A->data<float>(), colsA, rowsA * colsA, batchA};
  float* c = C->data<float>();
  const BatchProduct batch{transA, transB, m, n, k, scalar, operandA, operandB, beta, c, n, m * n, batchC, count};
  if(count != 0 && smallProdServes(m, k, n)) {
    // One-row products that share a B (the beam's queries against their sentence's keys) run as
    // one product per B over rows strided through A and C, so each B is read once for all of them.
    std::int64_t group = count / batchB;
    // Regrouping needs a separate A row and C row for every product, so neither may be repeated or
    // summed, and the kernel must also serve the new row count, group.
    if(m == 1 && group > 1 && batchA == count && batchC == count && smallProdServes(group)) {
      // With 6 products over 2 B matrices, group is 3: B matrix 0 takes rows 0, 2 and 4 of A, B
      // matrix 1 takes rows 1, 3 and 5. Hence a leading dimension of batchB * k and a step of k
      // between products, and likewise n for C. transA becomes false because a stored k x 1 matrix
      // has the same k consecutive floats as a 1 x k row.
      smallProdBatch(BatchProduct{false, transB, group, n, k, scalar,
                                  BatchOperand{operandA.data, batchB * k, k, batchB}, operandB, beta, c, batchB * n, n,
                                  batchB, batchB});
      return;
    }
    smallProdBatch(batch);
    return;
  }
  blas::sgemmBatch(batch);
}

// Adds up, for each row of the sparse matrix, the rows of D its column indices name, scaled by its
// values. C must not overlap D, whose rows are still read after earlier rows of C are written.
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
    // Axes after the first fold into one row length: D of 7 x 5 x 6 is 7 rows of 30 floats.
    cSplit = shapeC[0];
    dSplit = shapeD[0];
    cOther = product(shapeC, 1, rankC);
    dOther = product(shapeD, 1, rankD);
  }
  ABORT_IF(cOther != dOther, "Inconsistent outer dimensions in CSR product");
  std::int64_t rowsS = (transS != swapOperands) ? dSplit : cSplit;
  // Row r owns entries offsets[r] up to but excluding offsets[r + 1], so offsets 0, 2, 2, 5
  // describe three rows, the middle one empty.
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
    // Since begin is below end here, bounding end bounds every entry of the row.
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
    // With beta 0 the old contents of C are never read: the first entry assigns the row and later
    // ones add to it. An empty row has no first entry and is zeroed instead; with beta 1 it stays
    // as it was.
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
