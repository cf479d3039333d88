#pragma once

// A batch of same-shaped products, as the library loop and the few-row kernels both take it.

#include <cstdint>

namespace valtren {
namespace cpu {

// One operand of the batch: matrix j starts at data + j * stride, j < count; with picked,
// matrix j is the stored matrix picked[j] instead.
struct BatchOperand {
  const float* data;
  std::int64_t ld;
  std::int64_t stride;
  std::int64_t count;
  const std::int64_t* picked = nullptr;

  const float* matrix(std::int64_t j) const { return data + (picked ? picked[j] : j) * stride; }
};

// `count` products of m x n; product i reads A matrix i mod a.count and B matrix i mod b.count.
// C holds countC matrices (at c + j * strideC), countC dividing count: product i goes to C matrix
// i mod countC, the first one into a matrix with beta and the later ones added, so a C of fewer
// matrices receives the sum of the products it stands for.
struct BatchProduct {
  bool transA, transB;
  std::int64_t m, n, k;
  float alpha;
  BatchOperand a, b;
  float beta;
  float* c;
  std::int64_t ldc, strideC, countC, count;

  // Calls product(A matrix, B matrix, beta, C matrix) for each product in order. The operands'
  // matrices are counted round rather than divided for: a product of an attention is a few dozen
  // multiply-adds, and a division for each operand costs about as much.
  template <class Product> void forEach(Product product) const {
    std::int64_t ia = 0, ib = 0, ic = 0;
    for(std::int64_t i = 0; i < count; ++i) {
      product(a.matrix(ia), b.matrix(ib), i < countC ? beta : 1.f, c + ic * strideC);
      ia = ia + 1 == a.count ? 0 : ia + 1;
      ib = ib + 1 == b.count ? 0 : ib + 1;
      ic = ic + 1 == countC ? 0 : ic + 1;
    }
  }
};

}  // namespace cpu
}  // namespace valtren
