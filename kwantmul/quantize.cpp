#include "kwantmul/quantize.h"

#include "kwantmul/dispatch.h"
#include "kwantmul/variants.h"

namespace kwantmul {

const Dispatched<void (*)(const float*, int16_t*, float, uint32_t)> Quantize16 = PickForCPU<decltype(Quantize16)>(
    avx512bw::Quantize16, avx512bw::Quantize16, avx2::Quantize16, sse2::Quantize16, sse2::Quantize16,
    UnsupportedEntry<decltype(Quantize16)>::Call);

const Dispatched<void (*)(const float*, int8_t*, float, uint32_t)> Quantize8 = PickForCPU<decltype(Quantize8)>(
    avx512bw::Quantize8, avx512bw::Quantize8, avx2::Quantize8, ssse3::Quantize8,
    UnsupportedEntry<decltype(Quantize8)>::Call, UnsupportedEntry<decltype(Quantize8)>::Call);

const Dispatched<void (*)(const float*, uint8_t*, float, uint32_t)> QuantizeU8 = PickForCPU<decltype(QuantizeU8)>(
    avx512bw::QuantizeU8, avx512bw::QuantizeU8, avx2::QuantizeU8, ssse3::QuantizeU8,
    UnsupportedEntry<decltype(QuantizeU8)>::Call, UnsupportedEntry<decltype(QuantizeU8)>::Call);

const Dispatched<float (*)(const float*, const float*)> MaxAbsolute = PickForCPU<decltype(MaxAbsolute)>(
    avx512bw::MaxAbsolute, avx512bw::MaxAbsolute, avx2::MaxAbsolute, sse2::MaxAbsolute, sse2::MaxAbsolute,
    UnsupportedEntry<decltype(MaxAbsolute)>::Call);

const Dispatched<MeanDeviation (*)(const float*, const float*, bool)> VectorMeanStd = PickForCPU<decltype(VectorMeanStd)>(
    avx512bw::VectorMeanStd, avx512bw::VectorMeanStd, avx2::VectorMeanStd, sse2::VectorMeanStd,
    sse2::VectorMeanStd, UnsupportedEntry<decltype(VectorMeanStd)>::Call);

}  // namespace kwantmul
