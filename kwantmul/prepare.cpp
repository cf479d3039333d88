#include "kwantmul/prepare.h"

#include "kwantmul/dispatch.h"
#include "kwantmul/variants.h"

namespace kwantmul {

void (*PrepareB16)(const float*, int16_t*, float, uint32_t, uint32_t) = PickForCPU<decltype(PrepareB16)>(
    avx512bw::PrepareB16, avx512bw::PrepareB16, avx2::PrepareB16, sse2::PrepareB16, sse2::PrepareB16,
    UnsupportedEntry<decltype(PrepareB16)>::Call);

void (*PrepareB8)(const float*, int8_t*, float, uint32_t, uint32_t) = PickForCPU<decltype(PrepareB8)>(
    avx512bw::PrepareB8, avx512bw::PrepareB8, avx2::PrepareB8, ssse3::PrepareB8,
    UnsupportedEntry<decltype(PrepareB8)>::Call, UnsupportedEntry<decltype(PrepareB8)>::Call);

void (*PrepareBTransposed16)(const float*, int16_t*, float, uint32_t, uint32_t) =
    PickForCPU<decltype(PrepareBTransposed16)>(avx512bw::PrepareBTransposed16, avx512bw::PrepareBTransposed16,
                                               avx2::PrepareBTransposed16, sse2::PrepareBTransposed16,
                                               sse2::PrepareBTransposed16,
                                               UnsupportedEntry<decltype(PrepareBTransposed16)>::Call);

void (*PrepareBTransposed8)(const float*, int8_t*, float, uint32_t, uint32_t) =
    PickForCPU<decltype(PrepareBTransposed8)>(avx512bw::PrepareBTransposed8, avx512bw::PrepareBTransposed8,
                                              avx2::PrepareBTransposed8, ssse3::PrepareBTransposed8,
                                              UnsupportedEntry<decltype(PrepareBTransposed8)>::Call,
                                              UnsupportedEntry<decltype(PrepareBTransposed8)>::Call);

void (*PrepareBQuantizedTransposed16)(const int16_t*, int16_t*, uint32_t, uint32_t) =
    PickForCPU<decltype(PrepareBQuantizedTransposed16)>(
        avx512bw::PrepareBQuantizedTransposed16, avx512bw::PrepareBQuantizedTransposed16,
        avx2::PrepareBQuantizedTransposed16, sse2::PrepareBQuantizedTransposed16,
        sse2::PrepareBQuantizedTransposed16, UnsupportedEntry<decltype(PrepareBQuantizedTransposed16)>::Call);

void (*PrepareBQuantizedTransposed8)(const int8_t*, int8_t*, uint32_t, uint32_t) =
    PickForCPU<decltype(PrepareBQuantizedTransposed8)>(
        avx512bw::PrepareBQuantizedTransposed8, avx512bw::PrepareBQuantizedTransposed8,
        avx2::PrepareBQuantizedTransposed8, ssse3::PrepareBQuantizedTransposed8,
        UnsupportedEntry<decltype(PrepareBQuantizedTransposed8)>::Call,
        UnsupportedEntry<decltype(PrepareBQuantizedTransposed8)>::Call);

}  // namespace kwantmul
