// Sixteen lanes; a row's last partial group goes through masked loads and stores.
#include "tensors/cpu/exp_avx512.h"
#include "tensors/cpu/ssru_step_kernels.h"

#include <cstddef>

namespace valtren {
namespace cpu {
namespace avx512 {

namespace {

// Sixteen values from offset i, or only the lanes of `lanes`; m is the row's mask (null: none).
inline void group(const SSRURows& a, std::size_t i, const __m512* m, __mmask16 lanes) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 f = _mm512_maskz_loadu_ps(lanes, a.f + i);
  const __m512 c = _mm512_maskz_loadu_ps(lanes, a.c + i);
  const __m512 x = _mm512_maskz_loadu_ps(lanes, a.x + i);
  const __m512 e = exp16(f);
  const __m512 s = _mm512_div_ps(e, _mm512_add_ps(one, e));
  __m512 v = _mm512_add_ps(_mm512_mul_ps(s, c), _mm512_mul_ps(_mm512_sub_ps(one, s), x));
  __m512 h = _mm512_max_ps(_mm512_setzero_ps(), v);
  if(m) {
    v = _mm512_mul_ps(v, *m);
    h = _mm512_mul_ps(h, *m);
  }
  _mm512_mask_storeu_ps(a.cell + i, lanes, v);
  _mm512_mask_storeu_ps(a.output + i, lanes, h);
}

// n consecutive values from offset i.
inline void span(const SSRURows& a, std::size_t i, std::size_t n, const __m512* m) {
  const std::size_t full = n - n % 16;
  for(std::size_t k = 0; k < full; k += 16)
    group(a, i + k, m, static_cast<__mmask16>(0xFFFF));
  if(full < n)
    group(a, i + full, m, static_cast<__mmask16>((1u << (n - full)) - 1u));
}

}  // namespace

void SSRUStepRows(const SSRURows& a) {
  const std::size_t cols = static_cast<std::size_t>(a.cols);
  if(!a.mask) {
    // Without a mask the rows are one run of values.
    span(a, 0, std::size_t(a.rows) * cols, nullptr);
    return;
  }
  for(int r = 0; r < a.rows; ++r) {
    const __m512 m = _mm512_set1_ps(a.mask[r]);
    span(a, std::size_t(r) * cols, cols, &m);
  }
}

}  // namespace avx512
}  // namespace cpu
}  // namespace valtren
