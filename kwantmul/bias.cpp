/*
 * Defines the two dispatch tables behind PrepareBias8, one per callback form, with a raising entry
 * wherever the level is below SSSE3.
 */
#include "kwantmul/bias.h"

#include "kwantmul/dispatch.h"
#include "kwantmul/multiply_variants.h"

namespace kwantmul {

const Dispatched<void (*)(const int8_t*, uint32_t, uint32_t, ScaleAddBiasAndStore)> PrepareBias8AddBias =
    PickForCPU<decltype(PrepareBias8AddBias)>(avx512vnni::PrepareBias8, avx512bw::PrepareBias8, avx2::PrepareBias8,
                                              ssse3::PrepareBias8, UnsupportedEntry<decltype(PrepareBias8AddBias)>::Call,
                                              UnsupportedEntry<decltype(PrepareBias8AddBias)>::Call);

// The variant names are the same as above; the callback type in the entry's function pointer
// selects the overload, so this table gets the forms that add no bias.
const Dispatched<void (*)(const int8_t*, uint32_t, uint32_t, ScaleAndStore)> PrepareBias8Scale =
    PickForCPU<decltype(PrepareBias8Scale)>(avx512vnni::PrepareBias8, avx512bw::PrepareBias8, avx2::PrepareBias8,
                                            ssse3::PrepareBias8, UnsupportedEntry<decltype(PrepareBias8Scale)>::Call,
                                            UnsupportedEntry<decltype(PrepareBias8Scale)>::Call);

}  // namespace kwantmul
