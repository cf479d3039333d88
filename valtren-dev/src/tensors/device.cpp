/*
 * Turns a device identity into a shared CPU device with the given alignment, aborting for the GPU
 * type.
 */
#include "tensors/device.h"

#include "common/logging.h"
#include "tensors/cpu/device.h"

namespace valtren {

std::shared_ptr<Device> DispatchDevice(DeviceId deviceId, std::size_t alignment) {
  if(deviceId.type == DeviceType::gpu)
    ABORT("CUDA support not compiled into valtren");
  return std::make_shared<cpu::Device>(deviceId, alignment);
}

}  // namespace valtren
