#pragma once

// The CPU backend: the device context plus the flags that choose how matrix products are computed
// (float, 16-bit or 8-bit integers and the 8-bit variants), set once from the options.

#include "tensors/backend.h"

#include <cstddef>
#include <memory>

namespace valtren {
namespace cpu {

class Backend : public valtren::Backend {
  bool gemmInt16_{false};
  bool gemmInt8_{false};
  bool gemmShifted_{false};
  bool gemmShiftedAll_{false};
  bool dumpQuantMult_{false};
  bool precomputedAlpha_{false};
  bool legacyBatching_{false};

public:
  Backend(DeviceId deviceId, std::size_t seed) : valtren::Backend(deviceId, seed) {}

  void bindDevice() override {}
  // Reads "clip-gemm", "gemm-precision", "dump-quantmult" and "use-legacy-batching".
  void configure(std::shared_ptr<Options> options) override;
  void syncDevice() override {}

  // Only ever raises flags; an unknown "gemm-precision" aborts before any is raised.
  void setGemmPrecision(std::shared_ptr<Options> options);

  void setGemmInt16(bool value) override { gemmInt16_ = value; }
  bool isGemmInt16() override { return gemmInt16_; }
  void setGemmInt8(bool value) override { gemmInt8_ = value; }
  bool isGemmInt8() override { return gemmInt8_; }
  void setGemmShifted(bool value) override { gemmShifted_ = value; }
  bool isGemmShifted() override { return gemmShifted_; }
  // The unbiased products use the shifted form only on top of the biased ones.
  void setGemmShiftedAll(bool value) override {
    gemmShiftedAll_ = value;
    if(value)
      gemmShifted_ = true;
  }
  bool isGemmShiftedAll() override { return gemmShiftedAll_; }
  void setDumpQuantMult(bool value) override { dumpQuantMult_ = value; }
  bool isDumpQuantMult() override { return dumpQuantMult_; }
  void setPrecomputedAlpha(bool value) override { precomputedAlpha_ = value; }
  bool isPrecomputedAlpha() override { return precomputedAlpha_; }
  // Stored for configurations that carry it; the batched product does not consult it.
  void setLegacyBatching(bool value) override { legacyBatching_ = value; }
  bool isLegacyBatching() override { return legacyBatching_; }
};

std::shared_ptr<valtren::Backend> makeBackend(DeviceId deviceId, std::size_t seed);
// Seeded with the process-wide seed.
std::shared_ptr<valtren::Backend> makeBackend(DeviceId deviceId);

}  // namespace cpu
}  // namespace valtren
