#pragma once

// A move-only byte buffer with aligned storage, for model files held in memory.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace valtren {
namespace kestrune {

class AlignedVector {
public:
  AlignedVector() = default;
  // `alignment` must be a power of two and a multiple of the pointer size.
  AlignedVector(std::size_t size, std::size_t alignment) : size_(size) {
    if(size == 0)
      return;
    void* p = nullptr;
    if(posix_memalign(&p, alignment, size) != 0)
      throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  AlignedVector(const char* bytes, std::size_t size, std::size_t alignment) : AlignedVector(size, alignment) {
    if(size)
      std::memcpy(data_, bytes, size);
  }
  ~AlignedVector() { std::free(data_); }

  AlignedVector(const AlignedVector&) = delete;
  AlignedVector& operator=(const AlignedVector&) = delete;
  AlignedVector(AlignedVector&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  AlignedVector& operator=(AlignedVector&& o) noexcept {
    if(this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }

private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestrune
}  // namespace valtren
