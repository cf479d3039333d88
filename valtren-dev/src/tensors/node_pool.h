#pragma once

// Pieces for the node-based containers of one owner, kept for reuse instead of going back to the
// C library: the workspace allocator inserts and erases a few tree and hash nodes for every
// tensor of every decoding step, and as mallocs and frees those bursts spilled past the library's
// small per-thread caches into its slow paths. Not thread-safe: one owner, one thread at a time,
// as for the graph that owns the workspace. Everything returns to the library with the pool.

#include <cstddef>
#include <new>
#include <vector>

namespace valtren {

class NodePool {
public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for(auto& list : lists_)
      while(list.head) {
        void* next = *static_cast<void**>(list.head);
        ::operator delete(list.head);
        list.head = next;
      }
  }

  void* take(std::size_t bytes) {
    List& list = listFor(bytes);
    if(!list.head)
      return ::operator new(list.bytes);
    void* piece = list.head;
    list.head = *static_cast<void**>(piece);
    return piece;
  }

  void give(void* piece, std::size_t bytes) {
    List& list = listFor(bytes);
    *static_cast<void**>(piece) = list.head;
    list.head = piece;
  }

private:
  struct List {
    std::size_t bytes;
    void* head;
  };
  // A container asks for very few distinct sizes: a linear search over them is the fastest.
  List& listFor(std::size_t bytes) {
    if(bytes < sizeof(void*))
      bytes = sizeof(void*);
    for(auto& list : lists_)
      if(list.bytes == bytes)
        return list;
    lists_.push_back({bytes, nullptr});
    return lists_.back();
  }

  std::vector<List> lists_;
};

// A container allocator over a NodePool for single nodes; arrays (hash buckets) go to the heap.
// The pool must outlive every container that uses it.
template <class T> class PoolAllocator {
public:
  using value_type = T;

  explicit PoolAllocator(NodePool* pool) noexcept : pool_(pool) {}
  template <class U> PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(std::size_t n) {
    if(n == 1)
      return static_cast<T*>(pool_->take(sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if(n == 1)
      pool_->give(p, sizeof(T));
    else
      ::operator delete(p);
  }

  NodePool* pool() const noexcept { return pool_; }

  template <class U> bool operator==(const PoolAllocator<U>& other) const noexcept { return pool_ == other.pool(); }
  template <class U> bool operator!=(const PoolAllocator<U>& other) const noexcept { return pool_ != other.pool(); }

private:
  NodePool* pool_;
};

}  // namespace valtren
