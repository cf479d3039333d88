#include "tensors/cpu/device.h"

#include "common/logging.h"
#include "tensors/cpu/aligned.h"
#include "tensors/poison.h"

#include <cstring>

namespace valtren {
namespace cpu {

// The allocator may have poisoned parts of the block; the copy and the heap see all of it.
Device::~Device() {
  unpoisonBytes(data_, size_);
  genericFree(data_);
}

void Device::reserve(std::size_t size) {
  size = (size + alignment_ - 1) / alignment_ * alignment_;
  ABORT_IF(size < size_ || size == 0, "New size must be larger than old size and larger than 0");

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
