#include "tensors/cpu/blas.h"

#include "common/logging.h"

#include <cblas.h>

#include <cstring>
#include <limits>

namespace valtren {
namespace cpu {
namespace blas {

namespace {

// The engine runs one graph per service worker and creates no threads; the library must compute
// inside its caller. Runs before main in every program that links the products.
const bool singleThreaded = [] {
  openblas_set_num_threads(1);
  return true;
}();

blasint narrow(std::int64_t value, const char* what) {
  if(value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<blasint>::max()))
    ABORT("BLAS argument {} = {} does not fit the library's {}-bit integers", what, value, 8 * sizeof(blasint));
  return static_cast<blasint>(value);
}

// What the library would do for k = 0, without its leading-dimension rule for empty operands.
void scaleRows(std::int64_t m, std::int64_t n, float beta, float* c, std::int64_t ldc) {
  for(std::int64_t i = 0; i < m; ++i) {
    float* row = c + i * ldc;
    if(beta == 0.f)
      std::memset(row, 0, sizeof(float) * static_cast<std::size_t>(n));
    else if(beta != 1.f)
      for(std::int64_t j = 0; j < n; ++j)
        row[j] *= beta;
  }
}

CBLAS_TRANSPOSE transposition(bool trans) { return trans ? CblasTrans : CblasNoTrans; }

}  // namespace

void sgemm(bool transA, bool transB,
           std::int64_t m, std::int64_t n, std::int64_t k,
           float alpha,
           const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb,
           float beta,
           float* c, std::int64_t ldc) {
  (void)singleThreaded;
  if(m == 0 || n == 0)
    return;
  if(k == 0) {
    scaleRows(m, n, beta, c, ldc);
    return;
  }
  if(m == 1) {
    // One row (a decoder step's query per head, a single hypothesis): the matrix-vector product
    // skips the packing a general product does, which costs more than the product at this size.
    // A zero beta must not read C: it may hold anything.
    if(beta == 0.f)
      scaleRows(1, n, 0.f, c, ldc);
    const int incA = transA ? narrow(lda, "lda") : 1;
    if(transB)
      cblas_sgemv(CblasRowMajor, CblasNoTrans, narrow(n, "n"), narrow(k, "k"), alpha, b, narrow(ldb, "ldb"), a, incA,
                  beta, c, 1);
    else
      cblas_sgemv(CblasRowMajor, CblasTrans, narrow(k, "k"), narrow(n, "n"), alpha, b, narrow(ldb, "ldb"), a, incA,
                  beta, c, 1);
    return;
  }
  cblas_sgemm(CblasRowMajor, transposition(transA), transposition(transB),
              narrow(m, "m"), narrow(n, "n"), narrow(k, "k"),
              alpha, a, narrow(lda, "lda"), b, narrow(ldb, "ldb"), beta, c, narrow(ldc, "ldc"));
}

void sgemmBatch(const BatchProduct& p) {
  if(p.a.count <= 0 || p.b.count <= 0 || p.count <= 0) {
    for(std::int64_t j = 0; j < p.countC; ++j)
      sgemm(p.transA, p.transB, p.m, p.n, 0, p.alpha, p.a.data, p.a.ld, p.b.data, p.b.ld, p.beta, p.c + j * p.strideC,
            p.ldc);
    return;
  }
  ABORT_IF(p.countC <= 0 || p.count % p.countC != 0, "A batch of {} products cannot be summed into {} matrices",
           p.count, p.countC);
  // The library has no batched call: one product per pair.
  p.forEach([&p](const float* a, const float* b, float beta, float* c) {
    sgemm(p.transA, p.transB, p.m, p.n, p.k, p.alpha, a, p.a.ld, b, p.b.ld, beta, c, p.ldc);
  });
}

void somatcopy(char ordering, char trans,
               std::int64_t rows, std::int64_t cols,
               float alpha,
               const float* a, std::int64_t lda,
               float* b, std::int64_t ldb) {
  bool rowMajor;
  if(ordering == 'R' || ordering == 'r')
    rowMajor = true;
  else if(ordering == 'C' || ordering == 'c')
    rowMajor = false;
  else
    ABORT("Unsupported matrix copy ordering '{}'", ordering);
  bool transposed;
  if(trans == 'N' || trans == 'n' || trans == 'R' || trans == 'r')
    transposed = false;
  else if(trans == 'T' || trans == 't' || trans == 'C' || trans == 'c')
    transposed = true;
  else
    ABORT("Unsupported matrix copy transposition '{}'", trans);

  // In storage order A has `outer` lines of `inner` values whatever the ordering.
  std::int64_t outer = rowMajor ? rows : cols;
  std::int64_t inner = rowMajor ? cols : rows;
  for(std::int64_t i = 0; i < outer; ++i) {
    const float* line = a + i * lda;
    if(!transposed) {
      float* out = b + i * ldb;
      if(alpha == 1.f && inner > 0)
        std::memcpy(out, line, sizeof(float) * static_cast<std::size_t>(inner));
      else if(alpha != 1.f)
        for(std::int64_t j = 0; j < inner; ++j)
          out[j] = alpha * line[j];
    } else {
      for(std::int64_t j = 0; j < inner; ++j)
        b[j * ldb + i] = alpha * line[j];
    }
  }
}

}  // namespace blas
}  // namespace cpu
}  // namespace valtren
