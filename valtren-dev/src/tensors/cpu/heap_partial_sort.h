#pragma once

// Keeps the `keep` best of p[0, n) at the front, best first, by a heap over the first `keep`
// positions, one selection pass and a heap sort. Equal candidates end up in the order these exact
// steps give, which beam search and top-k promise to their callers; do not swap in a library sort.
// better(x, y) is strict; a comparison involving NaN is false.

#include <cstddef>
#include <cstdint>

namespace valtren {
namespace cpu {

namespace detail {

// Puts v into the heap p[0, m) from the hole h: the hole sinks to a leaf along the children that
// are not better (the right one on a tie), then v rises while its parent is better than it.
template <class Better>
inline void sift(std::uint32_t* p, std::size_t h, std::size_t m, std::uint32_t v, const Better& better) {
  const std::size_t top = h;
  const std::size_t last = (m - 1) / 2;
  while(h < last) {
    std::size_t c = 2 * h + 2;
    if(better(p[c], p[c - 1]))
      --c;
    p[h] = p[c];
    h = c;
  }
  if(h == last && m % 2 == 0) {
    p[h] = p[m - 1];
    h = m - 1;
  }
  while(h > top) {
    std::size_t q = (h - 1) / 2;
    if(!better(p[q], v))
      break;
    p[h] = p[q];
    h = q;
  }
  p[h] = v;
}

}  // namespace detail

// keep <= n.
template <class Better>
void heapPartialSort(std::uint32_t* p, std::size_t n, std::size_t keep, const Better& better) {
  if(keep == 0)
    return;
  // Build: p[0] becomes the worst of the kept ones.
  for(std::size_t h = keep / 2; h-- > 0;)
    detail::sift(p, h, keep, p[h], better);
  // Select: only a strictly better candidate displaces the worst kept one.
  for(std::size_t i = keep; i < n; ++i) {
    if(better(p[i], p[0])) {
      std::uint32_t v = p[i];
      p[i] = p[0];
      detail::sift(p, 0, keep, v, better);
    }
  }
  // Sort: the worst moves to the back, one at a time.
  for(std::size_t m = keep; m >= 2; --m) {
    std::uint32_t v = p[m - 1];
    p[m - 1] = p[0];
    detail::sift(p, 0, m - 1, v, better);
  }
}

}  // namespace cpu
}  // namespace valtren
