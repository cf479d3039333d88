#include "tensors/rand.h"

#include "common/logging.h"
#include "common/types.h"
#include "tensors/tensor.h"

#include <cstdint>

namespace valtren {

namespace {

// Both checks come before the first draw, so a refused tensor leaves the engine state as it was.
float* checkedData(const Tensor& tensor, const char* function, int line) {
  matchOrAbort<float>(tensor->type());
  if(tensor->getBackend()->deviceId().type != DeviceType::cpu)
    abortAt(function, __FILE__, line, "StdlibRandomGenerator can only be used for CPU tensors");
  return tensor->data<float>();
}

}  // namespace

StdlibRandomGenerator::StdlibRandomGenerator(std::size_t seed)
    : RandomGenerator(seed), engine_(static_cast<std::uint32_t>(seed)) {}

void StdlibRandomGenerator::uniform(Tensor tensor, float a, float b) {
  float* data = checkedData(tensor, "valtren::StdlibRandomGenerator::uniform", __LINE__);
  std::uniform_real_distribution<float> distribution(a, b);
  std::size_t n = tensor->size();
  for(std::size_t i = 0; i < n; ++i)
    data[i] = distribution(engine_);
}

void StdlibRandomGenerator::normal(Tensor tensor, float mean, float stddev) {
  float* data = checkedData(tensor, "valtren::StdlibRandomGenerator::normal", __LINE__);
  // A fresh distribution per call: a value it saved for later is dropped with it.
  std::normal_distribution<float> distribution(mean, stddev);
  std::size_t n = tensor->size();
  for(std::size_t i = 0; i < n; ++i)
    data[i] = distribution(engine_);
}

std::shared_ptr<RandomGenerator> createRandomGenerator(std::size_t seed, DeviceId deviceId) {
  if(deviceId.type != DeviceType::cpu)
    ABORT("StdlibRandomGenerator can only be used for CPU tensors");
  return std::make_shared<StdlibRandomGenerator>(seed);
}

}  // namespace valtren
