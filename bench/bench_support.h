#pragma once

// Set-up shared by the tensor benchmarks: float32 tensors of uniform random values on one CPU
// thread, drawn from a fixed seed so every run measures the same data.

#include "tensors/cpu/backend.h"
#include "tensors/tensor_allocator.h"

#include <random>
#include <vector>

namespace valtren {
namespace bench {

class Tensors {
public:
  // Values fall in [lo, hi) unless random() is given its own range.
  explicit Tensors(float lo = -1.f, float hi = 1.f)
      : allocator_(cpu::makeBackend(DeviceId(0, DeviceType::cpu), 1)), lo_(lo), hi_(hi) {}

  Tensor random(Shape shape) { return random(shape, lo_, hi_); }

  Tensor random(Shape shape, float lo, float hi) {
    Tensor t;
    allocator_.allocate(t, shape, Type::float32);
    std::vector<float> values(shape.elements());
    std::uniform_real_distribution<float> d(lo, hi);
    for(auto& v : values)
      v = d(rng_);
    t->set(values);
    return t;
  }

private:
  TensorAllocator allocator_;
  float lo_;
  float hi_;
  std::mt19937 rng_{1};
};

}  // namespace bench
}  // namespace valtren
