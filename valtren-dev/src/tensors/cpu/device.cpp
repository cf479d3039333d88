/*
 * Grows and releases the one memory block behind a CPU device, through either page mappings or the
 * heap. The first reservation picks the route, and later growth and the destructor follow it.
 */
#include "tensors/cpu/device.h"

#include "common/aligned.h"
#include "common/logging.h"
#include "tensors/poison.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace valtren {
namespace cpu {

namespace {
std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}
}  // namespace

// The allocator may have poisoned parts of the block; the copy, the heap and the kernel see all of it.
Device::~Device() {
  unpoisonBytes(data_, size_);
  if(mapped_)
    munmap(data_, mappedSize_);
  else
    genericFree(data_);
}

void Device::reserve(std::size_t size) {
  // Rounds up to a multiple of the alignment: 1000 bytes at alignment 256 become 1024.
  size = (size + alignment_ - 1) / alignment_ * alignment_;
  ABORT_IF(size < size_ || size == 0, "New size must be larger than old size and larger than 0");

  // Decided only while no block exists, because a block must be resized and released by the same
  // mechanism that obtained it.
  if(!data_)
    mapped_ = alignment_ <= pageSize();
  if(mapped_) {
    std::size_t pages = (size + pageSize() - 1) / pageSize() * pageSize();
    void* grown = MAP_FAILED;
    if(data_) {
      unpoisonBytes(data_, size_);
      // The block may move, so pointers into it from before the call must not be used afterwards.
      grown = mremap(data_, mappedSize_, pages, MREMAP_MAYMOVE);
    } else {
      grown = mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ABORT_IF(grown == MAP_FAILED, "Failed to allocate memory on CPU");
    data_ = static_cast<std::uint8_t*>(grown);
    mappedSize_ = pages;
    size_ = size;
    return;
  }

  auto* grown = static_cast<std::uint8_t*>(genericMalloc(alignment_, size));
  if(data_) {
    unpoisonBytes(data_, size_);
    std::memcpy(grown, data_, size_);
    genericFree(data_);
  }
  data_ = grown;
  size_ = size;
}

}  // namespace cpu
}  // namespace valtren
