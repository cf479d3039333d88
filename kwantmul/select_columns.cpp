#include "kwantmul/select_columns.h"

#include "kwantmul/dispatch.h"
#include "kwantmul/variants.h"

namespace kwantmul {

const Dispatched<void (*)(const int16_t*, int16_t*, uint32_t, uint32_t, const uint32_t*, const uint32_t*)> SelectColumnsB16 =
    PickForCPU<decltype(SelectColumnsB16)>(avx512bw::SelectColumnsB16, avx512bw::SelectColumnsB16,
                                           avx2::SelectColumnsB16, sse2::SelectColumnsB16,
                                           sse2::SelectColumnsB16, UnsupportedEntry<decltype(SelectColumnsB16)>::Call);

const Dispatched<void (*)(const int8_t*, int8_t*, uint32_t, uint32_t, const uint32_t*, const uint32_t*)> SelectColumnsB8 =
    PickForCPU<decltype(SelectColumnsB8)>(avx512bw::SelectColumnsB8, avx512bw::SelectColumnsB8,
                                          avx2::SelectColumnsB8, ssse3::SelectColumnsB8,
                                          UnsupportedEntry<decltype(SelectColumnsB8)>::Call,
                                          UnsupportedEntry<decltype(SelectColumnsB8)>::Call);

}  // namespace kwantmul
