#pragma once

// Memory for graph nodes, kept per thread for reuse. A decoding step builds and then drops a few
// hundred nodes at once; through the C library such bursts overflowed its small per-thread caches
// and took its slow paths on every step. Pieces are grouped by size in 16-byte classes; larger
// nodes and a full class go to the heap as usual. A node may be freed on another thread than the
// one that made it: its piece joins that thread's cache.

#include <cstddef>

namespace valtren {
namespace nodecache {

void* take(std::size_t bytes);
void give(void* piece, std::size_t bytes) noexcept;

}  // namespace nodecache
}  // namespace valtren
