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

struct Cache {
  void* heads[kClasses] = {};
  std::size_t counts[kClasses] = {};
  ~Cache();
};

// Set while this thread's cache exists; a node freed during or after the thread's own teardown
// (a static holding a graph, say) goes straight to the heap. Trivial, so readable to the end.
thread_local bool cacheAlive = false;
thread_local bool cacheGone = false;

Cache& cache() {
  thread_local Cache c;
  cacheAlive = true;
  return c;
}

Cache::~Cache() {
  cacheAlive = false;
  cacheGone = true;
  for(std::size_t k = 0; k < kClasses; ++k)
    while(void* head = heads[k]) {
      unpoisonBytes(head, k * kGranule);
      heads[k] = *static_cast<void**>(head);
      ::operator delete(head);
    }
}

std::size_t classOf(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule; }

}  // namespace

// Every small piece has its class's full size, whichever way it came, so that any thread's cache
// can hand it out again.
void* take(std::size_t bytes) {
  std::size_t k = classOf(bytes);
  if(k == 0 || k >= kClasses)
    return ::operator new(bytes);
  if(!cacheGone) {
    Cache& c = cache();
    if(void* piece = c.heads[k]) {
      // A cached piece is unaddressable for the address sanitizer until it is handed out again.
      unpoisonBytes(piece, k * kGranule);
      c.heads[k] = *static_cast<void**>(piece);
      --c.counts[k];
      return piece;
    }
  }
  return ::operator new(k * kGranule);
}

void give(void* piece, std::size_t bytes) noexcept {
  std::size_t k = classOf(bytes);
  if(k == 0 || k >= kClasses || !cacheAlive) {
    ::operator delete(piece);
    return;
  }
  Cache& c = cache();
  if(c.counts[k] >= kMaxPerClass) {
    ::operator delete(piece);
    return;
  }
  *static_cast<void**>(piece) = c.heads[k];
  poisonBytes(piece, k * kGranule);
  c.heads[k] = piece;
  ++c.counts[k];
}

}  // namespace nodecache
}  // namespace valtren
