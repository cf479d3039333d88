#pragma once

// Device memory of the CPU: an anonymous memory mapping that grows by remapping, so that growing
// neither copies the block nor holds the old and the new block resident at the same time (a
// workspace that grows from 256 to 384 MB would otherwise need 640 MB for the copy). Alignments
// above the page size fall back to the heap, which grows by copying.

#include "tensors/device.h"

namespace valtren {
namespace cpu {

class Device : public valtren::Device {
public:
  Device(DeviceId deviceId, std::size_t alignment = 1) : valtren::Device(deviceId, alignment) {}
  ~Device() override;

  void reserve(std::size_t size) override;

private:
  bool mapped_{false};
  std::size_t mappedSize_{0};  // size_ rounded up to whole pages
};

}  // namespace cpu
}  // namespace valtren
