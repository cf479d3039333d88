/*
 * Turns shape and type requests into byte counts, draws that memory from one shared allocator and
 * wraps it in tensors that carry the backend. Tensors hold only a memory record, so reserving,
 * clearing or destroying the pool detaches those still in use.
 */
#include "tensors/tensor_allocator.h"

#include "common/logging.h"

namespace valtren {

// The parameter has been moved from, so the device id comes from backend_, which must stay
// declared before allocator_.
TensorAllocator::TensorAllocator(std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)),
      allocator_(std::make_shared<Allocator>(backend_->deviceId(), 0, growStep_, alignment_)) {}

TensorAllocator::TensorAllocator(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device)
    : backend_(std::move(backend)), allocator_(std::make_shared<Allocator>(std::move(device), 0, growStep_, alignment_)) {}

TensorAllocator::~TensorAllocator() { clear(); }

std::size_t TensorAllocator::tensorBytes(const Shape& shape, Type type) {
  auto elements = static_cast<std::size_t>(static_cast<std::int64_t>(shape.elements()));
  std::size_t bytes = elementSize(type) * elements;
  return isKwantmulType(type) ? bytes + sizeof(float) : bytes;
}

// Call before handing out tensors, since pieces already out lose their memory. 0 bytes reserves
// 128 MB, exactly 128 MB reserves 256.
void TensorAllocator::reserve(std::size_t bytes) {
  std::size_t units = bytes / growStep_ + 1;
  LOG(info, "[memory] Extending reserved space to {} MB (device {})", units * chunkMegabytes_,
      allocator_->device()->deviceId());
  allocator_->reserve(units * growStep_);
}

void TensorAllocator::reserveExact(std::size_t bytes) {
  std::size_t megabytes = bytes / megabyte_;
  if(megabytes != 0)
    LOG(info, "[memory] Reserving {} MB, device {}", megabytes, allocator_->device()->deviceId());
  else
    LOG(info, "[memory] Reserving {} B, device {}", bytes, allocator_->device()->deviceId());
  allocator_->reserve(bytes);
}

void TensorAllocator::allocate(Tensor& t, Shape shape, Type type) {
  std::size_t bytes = tensorBytes(shape, type);
  // A tensor of another type needs other bytes; a detached one has none left.
  if(t && t->shape() == shape && t->type() == type && t->memory() && t->memory()->size() >= bytes)
    return;
  // t is assigned only after alloc succeeds, so an allocation exception leaves the old tensor in
  // place.
  auto memory = allocator_->alloc(bytes);
  t = Tensor(new TensorBase(memory, shape, type, backend_));
}

// False when the record is not one this allocator handed out, such as wholeTensor's.
bool TensorAllocator::free(const Tensor& t) { return allocator_->freeBlock(t->memory()); }

void TensorAllocator::clear() { allocator_->clear(); }

// With 256-byte alignment, 65 float32 elements need 260 bytes and occupy 512.
std::size_t TensorAllocator::capacity(Shape shape, Type type) const {
  return allocator_->alignedSize(tensorBytes(shape, type));
}

Tensor TensorAllocator::wholeTensor(Type type) {
  auto memory = allocator_->memory();
  int elements = static_cast<int>(memory->size() / elementSize(type));
  return Tensor(new TensorBase(memory, Shape({1, elements}), type, backend_));
}

}  // namespace valtren
