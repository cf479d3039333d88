/*
 * Turns the run's options into the flags that select the matrix product, and builds CPU backends
 * behind the general backend interface. A new backend has every flag false, and configure then
 * raises those the chosen precision name implies.
 */
#include "tensors/cpu/backend.h"

#include "common/global_seed.h"
#include "common/logging.h"
#include "common/options.h"

#include <string>

namespace valtren {
namespace cpu {

void Backend::configure(std::shared_ptr<Options> options) {
  setClip(options->get<float>("clip-gemm"));
  setGemmPrecision(options);
  setLegacyBatching(options->get<bool>("use-legacy-batching"));
}

// Each name maps to a fixed set of flags; "int8shiftAlphaAll", for example, raises 8-bit, shifted,
// shifted-all and precomputed alpha. "float32" raises none, so a fresh backend stays on float
// products.
void Backend::setGemmPrecision(std::shared_ptr<Options> options) {
  std::string precision = options->get<std::string>("gemm-precision");
  bool dumpQuantMult = options->get<bool>("dump-quantmult");
  // Tested before the name, so in this mode the precision string is not looked at.
  if(dumpQuantMult) {
    // Printing the activation multipliers needs the shifted 8-bit path, whatever was asked for.
    setGemmInt8(true);
    setGemmShifted(true);
    setGemmShiftedAll(true);
    setDumpQuantMult(true);
  } else if(precision == "float32") {
  } else if(precision == "int16") {
    setGemmInt16(true);
  } else if(precision == "int8") {
    setGemmInt8(true);
  } else if(precision == "int8Alpha") {
    setGemmInt8(true);
    setPrecomputedAlpha(true);
  } else if(precision == "int8shift") {
    setGemmInt8(true);
    setGemmShifted(true);
  } else if(precision == "int8shiftAlpha") {
    setGemmInt8(true);
    setGemmShifted(true);
    setPrecomputedAlpha(true);
  } else if(precision == "int8shiftAll") {
    setGemmInt8(true);
    setGemmShifted(true);
    setGemmShiftedAll(true);
  } else if(precision == "int8shiftAlphaAll") {
    setGemmInt8(true);
    setGemmShifted(true);
    setGemmShiftedAll(true);
    setPrecomputedAlpha(true);
  } else {
    ABORT("Unsupported GEMM precision type: {}", precision);
  }
}

std::shared_ptr<valtren::Backend> makeBackend(DeviceId deviceId, std::size_t seed) {
  return std::make_shared<Backend>(deviceId, seed);
}

std::shared_ptr<valtren::Backend> makeBackend(DeviceId deviceId) {
  // The process-wide seed is read at this call, so it must be set before the backend is made.
  return makeBackend(deviceId, static_cast<std::size_t>(globalSeed));
}

}  // namespace cpu
}  // namespace valtren
