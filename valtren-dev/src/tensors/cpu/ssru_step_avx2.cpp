// Eight lanes; a row's last group of four goes through masked loads and stores.
#include "tensors/cpu/exp_avx2.h"
#include "tensors/cpu/ssru_step_kernels.h"

#include <cstddef>

namespace valtren {
namespace cpu {
namespace avx2 {

namespace {

// Lanes below n (0 < n < 8) set.
inline __m256i firstLanes(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Eight values from offset i, or only the lanes of `lanes`; m is the row's mask (null: none).
template <bool tail>
inline void group(const SSRURows& a, std::size_t i, const __m256* m, __m256i lanes) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 f, c, x;
  if(tail) {
    f = _mm256_maskload_ps(a.f + i, lanes);
    c = _mm256_maskload_ps(a.c + i, lanes);
    x = _mm256_maskload_ps(a.x + i, lanes);
  } else {
    f = _mm256_loadu_ps(a.f + i);
    c = _mm256_loadu_ps(a.c + i);
    x = _mm256_loadu_ps(a.x + i);
  }
  const __m256 e = exp8(f);
  const __m256 s = _mm256_div_ps(e, _mm256_add_ps(one, e));
  __m256 v = _mm256_add_ps(_mm256_mul_ps(s, c), _mm256_mul_ps(_mm256_sub_ps(one, s), x));
  __m256 h = _mm256_max_ps(_mm256_setzero_ps(), v);
  if(m) {
    v = _mm256_mul_ps(v, *m);
    h = _mm256_mul_ps(h, *m);
  }
  if(tail) {
    _mm256_maskstore_ps(a.cell + i, lanes, v);
    _mm256_maskstore_ps(a.output + i, lanes, h);
  } else {
    _mm256_storeu_ps(a.cell + i, v);
    _mm256_storeu_ps(a.output + i, h);
  }
}

// n consecutive values from offset i.
inline void span(const SSRURows& a, std::size_t i, std::size_t n, const __m256* m) {
  const std::size_t full = n - n % 8;
  for(std::size_t k = 0; k < full; k += 8)
    group<false>(a, i + k, m, __m256i());
  if(full < n)
    group<true>(a, i + full, m, firstLanes(static_cast<int>(n - full)));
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
    const __m256 m = _mm256_set1_ps(a.mask[r]);
    span(a, std::size_t(r) * cols, cols, &m);
  }
}

}  // namespace avx2
}  // namespace cpu
}  // namespace valtren
