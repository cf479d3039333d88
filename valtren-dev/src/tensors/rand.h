#pragma once

// Random source of one device: fills float32 tensors with uniform or normal values. Each backend
// owns one; its state advances with every fill, so a fill depends on all fills made before it.

#include "tensors/device_id.h"
#include "tensors/intrusive_ptr.h"

#include <cstddef>
#include <memory>
#include <random>

namespace valtren {

class TensorBase;
typedef IntrusivePtr<TensorBase> Tensor;

class RandomGenerator {
protected:
  std::size_t seed_;

public:
  explicit RandomGenerator(std::size_t seed) : seed_(seed) {}
  virtual ~RandomGenerator() = default;

  // Every element, in memory order, drawn uniformly from [a, b).
  virtual void uniform(Tensor tensor, float a, float b) = 0;
  virtual void normal(Tensor tensor, float mean, float stddev) = 0;
};

// 32-bit Mersenne twister seeded with the low 32 bits of the seed; CPU tensors only.
class StdlibRandomGenerator : public RandomGenerator {
  std::mt19937 engine_;

public:
  explicit StdlibRandomGenerator(std::size_t seed);
  ~StdlibRandomGenerator() override = default;

  void uniform(Tensor tensor, float a, float b) override;
  void normal(Tensor tensor, float mean, float stddev) override;
};

// Aborts for any device that is not a CPU.
std::shared_ptr<RandomGenerator> createRandomGenerator(std::size_t seed, DeviceId deviceId);

}  // namespace valtren
