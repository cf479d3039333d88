#pragma once

// Memory pool of one graph: an allocator over one device, reserved in 128 MB units, that turns
// (shape, element type) requests into tensors and takes their memory back.

#include "common/shape.h"
#include "common/types.h"
#include "tensors/allocator.h"
#include "tensors/backend.h"
#include "tensors/tensor.h"

#include <cstddef>
#include <memory>

namespace valtren {

class TensorAllocator {
public:
  explicit TensorAllocator(std::shared_ptr<Backend> backend);
  TensorAllocator(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device);
  ~TensorAllocator();

  // The next multiple of 128 MB strictly above `bytes`.
  void reserve(std::size_t bytes = 0);
  // `bytes` rounded up to the alignment only.
  void reserveExact(std::size_t bytes = 0);

  // Keeps t when it already holds a tensor of this shape and type that still has its memory;
  // otherwise t receives a new tensor (t's previous memory is not given back here).
  void allocate(Tensor& t, Shape shape, Type type = Type::float32);
  bool free(const Tensor& t);
  void clear();

  std::size_t capacity(Shape shape, Type type = Type::float32) const;
  // The whole device block as one tensor of shape {1, bytes / element size}.
  Tensor wholeTensor(Type type = Type::float32);
  // Device block size in float32 elements.
  std::size_t size() const { return allocator_->capacity() / sizeof(float); }
  std::shared_ptr<Allocator> allocator() const { return allocator_; }

  // Bytes of a tensor's elements; the integer-product layouts add their float32 multiplier.
  static std::size_t tensorBytes(const Shape& shape, Type type);

private:
  const std::size_t chunkMegabytes_{128};
  const std::size_t megabyte_{1048576};
  const std::size_t growStep_{chunkMegabytes_ * megabyte_};
  const std::size_t alignment_{256};

  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Allocator> allocator_;
};

}  // namespace valtren
