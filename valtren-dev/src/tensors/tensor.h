#pragma once

// The engine's tensor: a typed, shaped view on bytes that belong to an allocator, reached through
// a memory block. A tensor never owns or frees bytes; the tensor allocator does.

#include "common/io_item.h"
#include "common/shape.h"
#include "common/types.h"
#include "tensors/backend.h"
#include "tensors/intrusive_ptr.h"
#include "tensors/memory_block.h"
#include "tensors/node_cache.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace valtren {

class TensorBase;
typedef IntrusivePtr<TensorBase> Tensor;

class TensorBase {
public:
  TensorBase(IntrusivePtr<MemoryBlock> memory, Shape shape, Type type, std::shared_ptr<Backend> backend)
      : memory_(std::move(memory)), shape_(std::move(shape)), type_(type), backend_(std::move(backend)) {}
  TensorBase(const TensorBase&) = delete;
  TensorBase& operator=(const TensorBase&) = delete;

  // Every node value of every step gets one.
  static void* operator new(std::size_t bytes) { return nodecache::take(bytes); }
  static void operator delete(void* piece, std::size_t bytes) noexcept { nodecache::give(piece, bytes); }

  virtual ~TensorBase() {}

  virtual void reset(IntrusivePtr<MemoryBlock> memory) { memory_ = std::move(memory); }
  virtual IntrusivePtr<MemoryBlock> memory() { return memory_; }
  virtual Type type() { return type_; }
  virtual Shape& shape() { return shape_; }
  virtual void* data() { return memory_->data(); }
  template <typename T> T* data() { return static_cast<T*>(data()); }
  virtual std::size_t size() { return static_cast<std::size_t>(shape_.elements()); }
  // The single element as float; types outside the plain ones abort.
  virtual float scalar();

  std::shared_ptr<Backend> getBackend() { return backend_; }
  DeviceId getDeviceId() { return backend_->deviceId(); }

  // Element i converted to T (ordinary conversions); i is the caller's to keep below size().
  template <typename T> T get(std::size_t i) {
    static_assert(!std::is_same<T, float16>::value, "no converting read into half precision");
    if(type_ == typeOf<T>()) {
      T value{};
      if(onCpu())
        std::memcpy(&value, static_cast<const std::uint8_t*>(data()) + i * sizeof(T), sizeof(T));
      return value;
    }
    return getConverted<T>(i);
  }
  // All elements, without conversion: the tensor must be of T's type.
  template <typename T> void get(std::vector<T>& out);

  // The only element as T; aborts unless the tensor has exactly one element.
  template <typename T> T scalar();

  // Every element becomes `value` converted (once) to the tensor's element type.
  template <typename T> void set(T value);
  // Exactly size() values of the tensor's own type (uint32, float32, float16), copied unchanged.
  template <typename T> void set(const T* begin, const T* end);
  template <typename T> void set(const std::vector<T>& values) { set(values.data(), values.data() + values.size()); }

  // Loads a model item of this tensor's type and shape; its bytes must cover exactly the tensor's
  // data and fit the memory block.
  void set(const io::Item& item);
  // Writes name, shape, type and the tensor's data bytes into the item.
  void toItem(io::Item& item, const std::string& name);

  // Elements of a tensor of equal shape and type.
  void copyFrom(Tensor in);
  template <typename T> void copyFrom(Tensor in);

  // float32 only: element positions[i] receives values[i], in order.
  void setSparse(const std::vector<std::size_t>& positions, const std::vector<float>& values);

  std::string debug();
  template <typename T> std::string debug();

  friend void intrusivePtrAddRef(TensorBase* tensor) { ++tensor->references_; }
  // Out of line: inlined next to another handle's release, the compiler cannot tell that the
  // count was above one and reports a use after free that cannot happen.
  friend void intrusivePtrRelease(TensorBase* tensor);
  friend std::int64_t intrusivePtrUseCount(const TensorBase* tensor) { return tensor->references_; }

private:
  bool onCpu() { return backend_->deviceId().type == DeviceType::cpu; }
  template <typename T> T getConverted(std::size_t i);
  template <typename T> void fill(T value);
  // Bytes of the elements, with the multiplier that the integer-product layouts carry.
  std::size_t dataBytes();

  IntrusivePtr<MemoryBlock> memory_;
  Shape shape_;
  Type type_;
  std::shared_ptr<Backend> backend_;
  std::int64_t references_{0};
};

}  // namespace valtren
