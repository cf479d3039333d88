#pragma once

// Compute context of one device: identity, seed, random source, matrix-product clip value and
// precision flags. Every tensor holds a shared handle to its backend.

#include "tensors/device_id.h"

#include <cstddef>
#include <memory>

namespace valtren {

class Options;
class RandomGenerator;

class Backend {
protected:
  DeviceId deviceId_;
  std::size_t seed_;
  std::shared_ptr<RandomGenerator> randomGenerator_;
  float clipValue_{0.f};

public:
  // Creates the device's random generator from the seed; a non-CPU device aborts there.
  Backend(DeviceId deviceId, std::size_t seed);
  virtual ~Backend() = default;

  virtual DeviceId deviceId() { return deviceId_; }
  virtual std::shared_ptr<RandomGenerator> randomGenerator() { return randomGenerator_; }

  // Hooks for devices that must be made current or waited for; nothing calls them on the CPU.
  virtual void bindDevice() = 0;
  virtual void configure(std::shared_ptr<Options> options) = 0;
  virtual void syncDevice() = 0;

  // 0 leaves product operands unclipped; any other value clips both to [-value, value].
  virtual void setClip(float clipValue) { clipValue_ = clipValue; }
  float clip() const { return clipValue_; }

  virtual void setGemmInt16(bool) = 0;
  virtual bool isGemmInt16() = 0;
  virtual void setGemmInt8(bool) = 0;
  virtual bool isGemmInt8() = 0;
  virtual void setGemmShifted(bool) = 0;
  virtual bool isGemmShifted() = 0;
  virtual void setGemmShiftedAll(bool) = 0;
  virtual bool isGemmShiftedAll() = 0;
  virtual void setDumpQuantMult(bool) = 0;
  virtual bool isDumpQuantMult() = 0;
  virtual void setPrecomputedAlpha(bool) = 0;
  virtual bool isPrecomputedAlpha() = 0;
  virtual void setLegacyBatching(bool) = 0;
  virtual bool isLegacyBatching() = 0;
};

}  // namespace valtren
