#pragma once

// Aligned heap memory for data that vector instructions read (weights, packed matrices); here
// so that model files and the CPU device share it.

#include "common/logging.h"

#include <cstddef>
#include <cstdlib>

namespace valtren {
namespace cpu {
namespace {

// alignment: a power of two.
inline void* genericMalloc(std::size_t alignment, std::size_t size) {
  void* memory = nullptr;
  // The heap primitive needs at least pointer alignment; a stricter block satisfies any smaller one.
  if(alignment < sizeof(void*))
    alignment = sizeof(void*);
  // A zero-byte request still yields a distinct block that genericFree accepts.
  if(posix_memalign(&memory, alignment, size == 0 ? 1 : size) != 0 || memory == nullptr)
    abortAt("valtren::cpu::genericMalloc", __FILE__, __LINE__, "Failed to allocate memory on CPU");
  return memory;
}

inline void genericFree(void* memory) { std::free(memory); }

}  // namespace
}  // namespace cpu
}  // namespace valtren
