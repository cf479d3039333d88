#pragma once

// Tensors whose bytes are a heap block of exactly their size, so that the address sanitizer
// reports any read or write past the end, with random fills for comparing kernels against plain
// loops.

#include "tensors/cpu/backend.h"
#include "tensors/memory_block.h"
#include "tensors/tensor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace valtren {
namespace testing_support {

class ExactTensors {
public:
  ExactTensors() : backend_(cpu::makeBackend(DeviceId(0, DeviceType::cpu), 1234)) {}

  Tensor make(Shape shape, Type type) {
    const std::size_t bytes = static_cast<std::size_t>(shape.elements()) * elementSize(type);
    storage_.emplace_back(new std::uint8_t[bytes]());
    IntrusivePtr<MemoryBlock> block(new MemoryBlock(storage_.back().get(), bytes));
    return Tensor(new TensorBase(block, shape, type, backend_));
  }

  Tensor floats(Shape shape, const std::vector<float>& values) { return filled(shape, Type::float32, values); }
  Tensor zeros(Shape shape) { return make(shape, Type::float32); }
  Tensor indices(Shape shape, const std::vector<std::uint32_t>& values) { return filled(shape, Type::uint32, values); }

private:
  template <class T> Tensor filled(Shape shape, Type type, const std::vector<T>& values) {
    Tensor t = make(shape, type);
    if(values.size() != t->size())
      throw std::logic_error("test tensor given the wrong number of values");
    if(!values.empty())
      std::memcpy(t->data(), values.data(), values.size() * sizeof(T));
    return t;
  }

  std::shared_ptr<Backend> backend_;
  std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
};

inline std::vector<float> values(Tensor t) {
  const float* p = t->data<float>();
  return std::vector<float>(p, p + t->size());
}

inline std::vector<float> randomFloats(std::size_t n, std::mt19937& gen, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for(float& x : v)
    x = dist(gen);
  return v;
}

// The logistic function written the overflow-safe way round for either sign.
inline float logistic(float x) {
  if(x > 0.0f)
    return 1.0f / (1.0f + std::exp(-x));
  const float e = std::exp(x);
  return e / (e + 1.0f);
}

inline std::size_t elementsOf(const Shape& shape) { return static_cast<std::size_t>(shape.elements()); }

}  // namespace testing_support
}  // namespace valtren
