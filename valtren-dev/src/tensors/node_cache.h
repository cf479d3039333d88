#pragma once

// Memory for graph nodes, their tensor records and the small lists they hold, kept per thread for
// reuse. A decoding step builds and then drops a few hundred nodes at once; through the C library such bursts overflowed its small per-thread caches
// and took its slow paths on every step. Pieces are grouped by size in 16-byte classes; larger
// nodes and a full class go to the heap as usual. A node may be freed on another thread than the
// one that made it: its piece joins that thread's cache.

#include <cstddef>
#include <new>

namespace valtren {
namespace nodecache {

void* take(std::size_t bytes);
void give(void* piece, std::size_t bytes) noexcept;

// For the containers a node or a graph build fills and empties every step.
template <class T> struct Allocator {
  typedef T value_type;
  Allocator() = default;
  template <class U> Allocator(const Allocator<U>&) {}
  T* allocate(std::size_t n) {
    if(n > static_cast<std::size_t>(-1) / sizeof(T))
      throw std::bad_alloc();
    return static_cast<T*>(take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { give(p, n * sizeof(T)); }
  template <class U> bool operator==(const Allocator<U>&) const { return true; }
  template <class U> bool operator!=(const Allocator<U>&) const { return false; }
};

}  // namespace nodecache
}  // namespace valtren
