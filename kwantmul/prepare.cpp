#include "kwantmul/prepare.h"

#include "kwantmul/dispatch.h"
#include "kwantmul/variants.h"

namespace kwantmul {

const Dispatched<void (*)(const float*, int16_t*, float, uint32_t, uint32_t)> PrepareB16 = PickForCPU<decltype(PrepareB16)>(
    avx512bw::PrepareB16, avx512bw::PrepareB16, avx2::PrepareB16, sse2::PrepareB16, sse2::PrepareB16,
    UnsupportedEntry<decltype(PrepareB16)>::Call);

const Dispatched<void (*)(const float*, int8_t*, float, uint32_t, uint32_t)> PrepareB8 = PickForCPU<decltype(PrepareB8)>(
    avx512bw::PrepareB8, avx512bw::PrepareB8, avx2::PrepareB8, ssse3::PrepareB8,
    UnsupportedEntry<decltype(PrepareB8)>::Call, UnsupportedEntry<decltype(PrepareB8)>::Call);

const Dispatched<void (*)(const float*, int16_t*, float, uint32_t, uint32_t)> PrepareBTransposed16 =
    PickForCPU<decltype(PrepareBTransposed16)>(avx512bw::PrepareBTransposed16, avx512bw::PrepareBTransposed16,
                                               avx2::PrepareBTransposed16, sse2::PrepareBTransposed16,
                                               sse2::PrepareBTransposed16,
                                               UnsupportedEntry<decltype(PrepareBTransposed16)>::Call);

const Dispatched<void (*)(const float*, int8_t*, float, uint32_t, uint32_t)> PrepareBTransposed8 =
    PickForCPU<decltype(PrepareBTransposed8)>(avx512bw::PrepareBTransposed8, avx512bw::PrepareBTransposed8,
                                              avx2::PrepareBTransposed8, ssse3::PrepareBTransposed8,
                                              UnsupportedEntry<decltype(PrepareBTransposed8)>::Call,
                                              UnsupportedEntry<decltype(PrepareBTransposed8)>::Call);

const Dispatched<void (*)(const int16_t*, int16_t*, uint32_t, uint32_t)> PrepareBQuantizedTransposed16 =
    PickForCPU<decltype(PrepareBQuantizedTransposed16)>(
        avx512bw::PrepareBQuantizedTransposed16, avx512bw::PrepareBQuantizedTransposed16,
        avx2::PrepareBQuantizedTransposed16, sse2::PrepareBQuantizedTransposed16,
        sse2::PrepareBQuantizedTransposed16, UnsupportedEntry<decltype(PrepareBQuantizedTransposed16)>::Call);

const Dispatched<void (*)(const int8_t*, int8_t*, uint32_t, uint32_t)> PrepareBQuantizedTransposed8 =
    PickForCPU<decltype(PrepareBQuantizedTransposed8)>(
        avx512bw::PrepareBQuantizedTransposed8, avx512bw::PrepareBQuantizedTransposed8,
        avx2::PrepareBQuantizedTransposed8, ssse3::PrepareBQuantizedTransposed8,
        UnsupportedEntry<decltype(PrepareBQuantizedTransposed8)>::Call,
        UnsupportedEntry<decltype(PrepareBQuantizedTransposed8)>::Call);

}  // namespace kwantmul
