#pragma once

// Marks workspace bytes that no tensor owns (free gaps, the tail of a piece past what was asked
// for) as unaddressable for the address sanitizer, so that a tensor overrun inside the workspace
// is reported like one on the heap. Builds without the sanitizer compile this to nothing.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VALTREN_POISON_WORKSPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VALTREN_POISON_WORKSPACE 1
#endif
#endif

#ifdef VALTREN_POISON_WORKSPACE
#include <sanitizer/asan_interface.h>
#endif

namespace valtren {

inline void poisonBytes(const void* data, std::size_t size) {
#ifdef VALTREN_POISON_WORKSPACE
  if(data != nullptr && size != 0)
    ASAN_POISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

inline void unpoisonBytes(const void* data, std::size_t size) {
#ifdef VALTREN_POISON_WORKSPACE
  if(data != nullptr && size != 0)
    ASAN_UNPOISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

// Whether the byte at `address` is marked; always false without the sanitizer.
inline bool isPoisoned(const void* address) {
#ifdef VALTREN_POISON_WORKSPACE
  return __asan_address_is_poisoned(address) != 0;
#else
  (void)address;
  return false;
#endif
}

// True in builds where the marks take effect.
constexpr bool workspacePoisoned() {
#ifdef VALTREN_POISON_WORKSPACE
  return true;
#else
  return false;
#endif
}

}  // namespace valtren
