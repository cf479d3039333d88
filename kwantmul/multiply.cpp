/*
 * Binds the integer products to the kernels of each processor level, one table per operand type
 * and callback form. A call through an entry indexes its table with the detected level. PickForCPU
 * takes the variants most capable first, and as they share one type, the compiler would not notice
 * two swapped arguments.
 */
#include "kwantmul/multiply.h"

#include "kwantmul/dispatch.h"
#include "kwantmul/multiply_variants.h"

namespace kwantmul {

// The SSE2 kernel fills both the SSSE3 and the SSE2 slot, so 16-bit products work from SSE2 up and
// raise only on an unsupported processor.
const Dispatched<void (*)(const int16_t*, const int16_t*, uint32_t, uint32_t, uint32_t, ScaleAndStore)> Multiply16Unquantize =
    PickForCPU<decltype(Multiply16Unquantize)>(avx512vnni::Multiply16, avx512bw::Multiply16, avx2::Multiply16,
                                               sse2::Multiply16, sse2::Multiply16,
                                               UnsupportedEntry<decltype(Multiply16Unquantize)>::Call);

const Dispatched<void (*)(const int16_t*, const int16_t*, uint32_t, uint32_t, uint32_t, ScaleAddBiasAndStore)> Multiply16UnquantizeAddBias =
    PickForCPU<decltype(Multiply16UnquantizeAddBias)>(avx512vnni::Multiply16, avx512bw::Multiply16, avx2::Multiply16,
                                                      sse2::Multiply16, sse2::Multiply16,
                                                      UnsupportedEntry<decltype(Multiply16UnquantizeAddBias)>::Call);

// Unlike the 16-bit entries, these also raise UnsupportedCPU at the SSE2 level, which has no 8-bit
// kernel here.
const Dispatched<void (*)(const int8_t*, const int8_t*, uint32_t, uint32_t, uint32_t, ScaleAndStore)> Multiply8Unquantize =
    PickForCPU<decltype(Multiply8Unquantize)>(avx512vnni::Multiply8, avx512bw::Multiply8, avx2::Multiply8,
                                              ssse3::Multiply8, UnsupportedEntry<decltype(Multiply8Unquantize)>::Call,
                                              UnsupportedEntry<decltype(Multiply8Unquantize)>::Call);

const Dispatched<void (*)(const int8_t*, const int8_t*, uint32_t, uint32_t, uint32_t, ScaleAddBiasAndStore)> Multiply8UnquantizeAddBias =
    PickForCPU<decltype(Multiply8UnquantizeAddBias)>(avx512vnni::Multiply8, avx512bw::Multiply8, avx2::Multiply8,
                                                     ssse3::Multiply8,
                                                     UnsupportedEntry<decltype(Multiply8UnquantizeAddBias)>::Call,
                                                     UnsupportedEntry<decltype(Multiply8UnquantizeAddBias)>::Call);

// Offered only with a bias, since the bias has to remove the shift's excess. For A = (3, 5) and a
// B column (2, -1) the signed product is 1; the shifted bytes 130 and 132 give 128, too much by
// 127 times the column sum 1.
const Dispatched<void (*)(const uint8_t*, const int8_t*, uint32_t, uint32_t, uint32_t, ScaleAddBiasAndStore)> MultiplyShift8 =
    PickForCPU<decltype(MultiplyShift8)>(avx512vnni::MultiplyShift8, avx512bw::MultiplyShift8,
                                         avx2::MultiplyShift8, ssse3::MultiplyShift8,
                                         UnsupportedEntry<decltype(MultiplyShift8)>::Call,
                                         UnsupportedEntry<decltype(MultiplyShift8)>::Call);

}  // namespace kwantmul
