#pragma once

// The float products against packed weights of each instruction set: C (m x n) = alpha * A * B
// + bias with B in panels of twice the level's vector width (packed_weights.cpp lays them out);
// with relu, max(0, x) of every result x as it is stored, the four-lane element kernels' ReLU
// (NaN and signed zeros kept). packed_weights.cpp picks one; the tests call every level the
// machine has.

#include <cstdint>

namespace valtren {
namespace cpu {

typedef void (*PackedProdKernel)(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
                                 std::int64_t lda, const float* panels, const float* bias, float* c,
                                 std::int64_t ldc, bool relu);

// Panels of 8 columns.
namespace x4 {
void PackedProd(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
                const float* panels, const float* bias, float* c, std::int64_t ldc, bool relu);
}  // namespace x4

// Panels of 16 columns; needs AVX2 and FMA.
namespace avx2fma {
void PackedProd(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
                const float* panels, const float* bias, float* c, std::int64_t ldc, bool relu);
}  // namespace avx2fma

// Panels of 32 columns; needs AVX-512F.
namespace avx512 {
void PackedProd(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
                const float* panels, const float* bias, float* c, std::int64_t ldc, bool relu);
}  // namespace avx512

}  // namespace cpu
}  // namespace valtren
