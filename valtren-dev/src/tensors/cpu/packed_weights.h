#pragma once

// Float weights laid out once for products with few rows of A (a decoder step's beam, a short
// sentence): in panels a few vectors wide, each read as one stream, where B as stored would be
// read a short stretch of every row at a time. Inference graphs keep one such copy per parameter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace valtren {
namespace cpu {

class PackedWeights {
public:
  // op(B), k x n, from b with leading dimension ldb (B stored n x k when transB), in panels of
  // `panel` columns.
  PackedWeights(const float* b, std::int64_t ldb, bool transB, std::int64_t k, std::int64_t n, int panel);

  // Whether this copy was made from these very values: the same place, layout and shape, and the
  // same value at a few places spread over the matrix (weights are fixed once an inference graph
  // has loaded them; values copied over them afterwards change what the samples read).
  bool holds(const float* b, std::int64_t ldb, bool transB, std::int64_t k, std::int64_t n) const;

  std::int64_t k() const { return k_; }
  std::int64_t n() const { return n_; }
  int panel() const { return panel_; }
  const float* panels() const { return panels_.get(); }

private:
  struct SharedPage;
  // Gives back the copy's own pages, or its share of a large page shared with other copies.
  struct Release {
    Release() : bytes(0) {}
    std::size_t bytes;
    std::shared_ptr<SharedPage> page;
    void operator()(float* p) const;
  };
  static float* allocate(std::size_t bytes, Release& release);
  // Read at every product, where each is likely a cache miss (the product reads the copy, not
  // the source): a few tell values copied over the source from those it was made from.
  static constexpr int kSamples = 4;
  std::array<std::uint32_t, kSamples> sample(const float* b) const;

  const float* source_;
  std::int64_t ldb_, k_, n_;
  bool transB_;
  int panel_;
  std::array<std::uint32_t, kSamples> samples_;
  std::unique_ptr<float, Release> panels_;
};

// The packed copy of op(B) at the processor's level: one already made from the same values when
// some graph still holds it (workers over shared weights then share it too), otherwise a new one.
std::shared_ptr<const PackedWeights> packedWeights(
    const float* b, std::int64_t ldb, bool transB, std::int64_t k, std::int64_t n);

// Whether packedProd is the faster way to multiply m rows of A (measured by bench/tensor_ops_bench)
// by any B, and by a kept packed copy of a k x n B: a small B (a small model's projections) is
// multiplied faster so at every row count, an encoder's over a batch included.
bool packedProdServes(std::int64_t m);
bool packedProdServes(std::int64_t m, std::int64_t k, std::int64_t n);

// Row-major C (m x n) = alpha * A (m x k, leading dimension lda) * B + bias, B packed by
// packedWeights; bias, n values, may be null. C is written without being read. With relu, each
// result x is stored as max(0, x), the bits of the four-lane element kernels' ReLU after it.
void packedProd(std::int64_t m,
                float alpha,
                const float* a,
                std::int64_t lda,
                const PackedWeights& b,
                const float* bias,
                float* c,
                std::int64_t ldc,
                bool relu = false);

// The same product for a B that is not a fixed weight (a shortlist's columns of the output layer),
// whose results must equal those of the packed weights it was selected from to the bit: op(B) is
// laid out in a buffer of the calling thread's, which serves the next call again while B's values
// are unchanged.
void packedProdOnce(std::int64_t m,
                    float alpha,
                    const float* a,
                    std::int64_t lda,
                    const float* b,
                    std::int64_t ldb,
                    bool transB,
                    std::int64_t k,
                    std::int64_t n,
                    const float* bias,
                    float* c,
                    std::int64_t ldc);

}  // namespace cpu
}  // namespace valtren
