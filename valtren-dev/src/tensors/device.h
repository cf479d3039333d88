#pragma once

// Owner of one contiguous, aligned block of raw memory that an allocator carves into tensors.

#include "tensors/device_id.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace valtren {

class Device {
public:
  virtual ~Device() {}

  // Grows the block to at least `size` bytes (rounded up to the alignment), keeping its contents.
  // The block moves: every pointer into the old block is stale afterwards.
  virtual void reserve(std::size_t size) = 0;

  virtual std::uint8_t* data() { return data_; }
  virtual std::size_t size() { return size_; }
  virtual DeviceId deviceId() { return deviceId_; }

  std::size_t alignment() const { return alignment_; }

protected:
  Device(DeviceId deviceId, std::size_t alignment) : deviceId_(deviceId), alignment_(alignment) {}

  DeviceId deviceId_;
  std::uint8_t* data_{nullptr};
  std::size_t size_{0};
  std::size_t alignment_;
};

// A new device for the identity; only CPU devices exist in this build.
std::shared_ptr<Device> DispatchDevice(DeviceId deviceId, std::size_t alignment = 256);

}  // namespace valtren
