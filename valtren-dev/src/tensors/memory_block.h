#pragma once

// One piece of device memory handed out by an allocator and shared by the tensors that use it.
// Tensors reach their bytes only through it, because a growing allocator moves the memory and
// rewrites every piece it handed out. Deleting the record never releases the bytes.

#include "tensors/intrusive_ptr.h"
#include "tensors/node_cache.h"

#include <cstddef>
#include <cstdint>

namespace valtren {

class MemoryBlock {
public:
  MemoryBlock(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;

  // Every tensor of every step gets one.
  static void* operator new(std::size_t bytes) { return nodecache::take(bytes); }
  static void operator delete(void* piece, std::size_t bytes) noexcept { nodecache::give(piece, bytes); }

  std::uint8_t* data() const { return data_; }
  template <typename T> T* data() const { return reinterpret_cast<T*>(data_); }
  std::size_t size() const { return size_; }

  // Allocator only: the piece moved with its device block.
  void moveTo(std::uint8_t* data) { data_ = data; }
  // Allocator only: the bytes went back to the allocator that handed them out.
  void markFreed() {
    data_ = nullptr;
    size_ = 0;
  }
  // Allocator only: its memory was cleared or moved while the piece was still handed out. The piece
  // then points nowhere, so a stale tensor cannot reach memory that now belongs to someone else.
  void detach() {
    markFreed();
    detached_ = true;
  }
  bool detached() const { return detached_; }
  // Allocator only: where the allocator that handed the piece out keeps its record.
  std::uint32_t slot() const { return slot_; }
  void setSlot(std::uint32_t slot) { slot_ = slot; }

  friend void intrusivePtrAddRef(MemoryBlock* block) { ++block->references_; }
  friend void intrusivePtrRelease(MemoryBlock* block) {
    if(--block->references_ == 0)
      delete block;
  }
  friend std::int64_t intrusivePtrUseCount(const MemoryBlock* block) { return block->references_; }

private:
  std::uint8_t* data_;
  std::size_t size_;
  bool detached_{false};
  std::uint32_t slot_{~std::uint32_t{0}};
  std::int64_t references_{0};
};

}  // namespace valtren
