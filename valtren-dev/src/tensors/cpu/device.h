#pragma once

// Device memory on the heap; growing reallocates and copies.

#include "tensors/device.h"

namespace valtren {
namespace cpu {

class Device : public valtren::Device {
public:
  Device(DeviceId deviceId, std::size_t alignment = 1) : valtren::Device(deviceId, alignment) {}
  ~Device() override;

  void reserve(std::size_t size) override;
};

}  // namespace cpu
}  // namespace valtren
