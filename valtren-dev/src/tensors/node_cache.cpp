#include "tensors/node_cache.h"

#include "tensors/poison.h"

#include <new>

namespace valtren {
namespace nodecache {

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 65;  // classes 1 .. 64: pieces up to 1 KiB
// More than a step of a large model makes of one size; beyond it pieces go back to the heap.
constexpr std::size_t kMaxPerClass = 2048;

// Trivial and zero at thread start, so that every call reaches it without an initialisation
// guard, and readable to the end of the thread.
struct Cache {
  void* heads[kClasses];
  std::size_t counts[kClasses];
  bool alive;  // the thread's teardown of the cache is registered
  bool gone;   // that teardown has run: a node freed after it (a static holding a graph, say)
               // goes straight to the heap
};
thread_local Cache cache;

// Registered by the thread's first piece kept, it hands the kept pieces back to the heap.
struct Teardown {
  Teardown() { cache.alive = true; }
  ~Teardown();
};

Teardown::~Teardown() {
  cache.alive = false;
  cache.gone = true;
  for(std::size_t k = 0; k < kClasses; ++k)
    while(void* head = cache.heads[k]) {
      unpoisonBytes(head, k * kGranule);
      cache.heads[k] = *static_cast<void**>(head);
      ::operator delete(head);
    }
}

bool cacheKeeps() {
  if(cache.alive)
    return true;
  if(cache.gone)
    return false;
  thread_local Teardown teardown;
  return cache.alive;
}

std::size_t classOf(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule; }

}  // namespace

// Every small piece has its class's full size, whichever way it came, so that any thread's cache
// can hand it out again.
void* take(std::size_t bytes) {
  std::size_t k = classOf(bytes);
  if(k == 0 || k >= kClasses)
    return ::operator new(bytes);
  if(void* piece = cache.heads[k]) {
    // A cached piece is unaddressable for the address sanitizer until it is handed out again.
    unpoisonBytes(piece, k * kGranule);
    cache.heads[k] = *static_cast<void**>(piece);
    --cache.counts[k];
    return piece;
  }
  return ::operator new(k * kGranule);
}

void give(void* piece, std::size_t bytes) noexcept {
  std::size_t k = classOf(bytes);
  if(k == 0 || k >= kClasses || !cacheKeeps() || cache.counts[k] >= kMaxPerClass) {
    ::operator delete(piece);
    return;
  }
  *static_cast<void**>(piece) = cache.heads[k];
  poisonBytes(piece, k * kGranule);
  cache.heads[k] = piece;
  ++cache.counts[k];
}

}  // namespace nodecache
}  // namespace valtren
