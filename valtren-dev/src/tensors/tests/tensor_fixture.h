#pragma once

// Tensors on the CPU backend, carved from one pool per test.

#include "tensors/cpu/backend.h"
#include "tensors/poison.h"
#include "tensors/tensor.h"
#include "tensors/tensor_allocator.h"

#include <cstring>
#include <memory>
#include <vector>

namespace valtren {
namespace testing_support {

inline std::shared_ptr<Backend> cpuBackend() { return cpu::makeBackend(DeviceId(0, DeviceType::cpu), 1234); }

// The whole memory block of t made addressable under the address sanitizer, for tests that look
// at the bytes behind a tensor's elements (its alignment tail is poisoned otherwise).
inline void exposeBlock(const Tensor& t) { unpoisonBytes(t->memory()->data(), t->memory()->size()); }

class TensorPool {
public:
  TensorPool() : allocator_(std::make_shared<TensorAllocator>(cpuBackend())) {}

  Tensor make(Shape shape, Type type) {
    Tensor t;
    allocator_->allocate(t, shape, type);
    return t;
  }

  // A tensor of the native type T holding `values` (written byte for byte, no conversion).
  template <class T> Tensor of(Type type, Shape shape, const std::vector<T>& values) {
    Tensor t = make(shape, type);
    if(!values.empty())
      std::memcpy(t->data(), values.data(), values.size() * sizeof(T));
    return t;
  }

  TensorAllocator& allocator() { return *allocator_; }

private:
  std::shared_ptr<TensorAllocator> allocator_;
};

}  // namespace testing_support
}  // namespace valtren
