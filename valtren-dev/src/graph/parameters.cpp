/*
 * Keeps a set of parameters in three containers at once and lays out their values and gradients in
 * separate allocators. One of the init calls must come first, since it creates both allocators.
 * Parameters are then added, and the allocate calls sort them by name, reserve one block of the
 * summed aligned sizes and place the tensors in it.
 */
#include "graph/parameters.h"

#include "common/logging.h"

#include <algorithm>
#include <cmath>

namespace valtren {

Parameters::Parameters(Type elementType) : elementType_(elementType) {
  LOG(debug, "Created parameter object of type {}", elementType_);
}

Parameters::~Parameters() { LOG(debug, "Destroyed parameter object of type {}", elementType_); }

void Parameters::init(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device) {
  backend_ = backend;
  vals_ = std::make_shared<TensorAllocator>(backend, device);
  grads_ = std::make_shared<TensorAllocator>(backend);
}

void Parameters::init(std::shared_ptr<Backend> backend) {
  backend_ = backend;
  vals_ = std::make_shared<TensorAllocator>(backend);
  grads_ = std::make_shared<TensorAllocator>(backend);
}

std::size_t Parameters::alignedSize(const Shape& shape, Type type, std::size_t alignment) {
  std::size_t bytes = TensorAllocator::tensorBytes(shape, type);
  // Rounds up to whole alignment units: 300 bytes at an alignment of 256 give ceil(1.17) = 2
  // units, so 512.
  return static_cast<std::size_t>(std::ceil(bytes / static_cast<double>(alignment))) * alignment;
}

std::size_t Parameters::totalSize(const std::shared_ptr<TensorAllocator>& allocator, bool withoutValueOnly) const {
  std::size_t alignment = allocator->allocator()->alignment();
  std::size_t total = 0;
  for(auto& p : params_)
    if(!withoutValueOnly || !p->val())
      total += alignedSize(p->shape(), p->valueType(), alignment);
  return total;
}

void Parameters::sortByName() {
  std::sort(params_.begin(), params_.end(), [](const Expr& a, const Expr& b) { return a->name() < b->name(); });
}

void Parameters::add(Expr p, const std::string& name) {
  LOG(debug, "Adding parameter {} to parameter object of type {}", name, elementType_);
  // Both checks come before the first change, so a refused parameter leaves the list, the maps and
  // the version as they were.
  ABORT_IF(named_.count(name) != 0, "Parameter '{}' already exists", name);
  ABORT_IF(p->valueType() != elementType_,
           "Requested parameter type ({}) is different from chosen parameter type ({})", p->valueType(),
           elementType_);
  params_.push_back(p);
  named_[name] = p;
  byName_[name] = p;
  ++version_;
}

Expr Parameters::get(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

void Parameters::allocateForward() {
  // Values are laid out once: a parameter created after that never receives one.
  if(params_.empty() || laidOut_ || vals_->allocator()->capacity() >= 4)
    return;
  // The size is summed before the loop hands out values, because a parameter counts here only
  // while it has none. Sorting then fixes the order of placement, whatever order the parameters
  // were added in.
  vals_->reserveExact(totalSize(vals_, true));
  sortByName();
  for(auto& p : params_)
    if(!p->val())
      vals_->allocate(p->val(), p->shape(), p->valueType());
  laidOut_ = true;
}

std::shared_ptr<TensorAllocator> Parameters::releaseValues() {
  auto released = vals_;
  vals_ = std::make_shared<TensorAllocator>(backend_);
  return released;
}

void Parameters::allocateBackward() {
  if(params_.empty() || grads_->allocator()->capacity() >= 4)
    return;
  sortByName();
  // Passes false, so parameters that already hold a value are counted too: they still need a
  // gradient.
  grads_->reserveExact(totalSize(grads_, false));
  for(auto& p : params_)
    if(!p->grad())
      grads_->allocate(p->grad(), p->shape(), p->valueType());
}

void Parameters::setZeroAdjoint() { grads()->set(0.f); }

Tensor Parameters::vals() { return vals_->wholeTensor(elementType_); }

Tensor Parameters::grads() { return grads_->wholeTensor(elementType_); }

void Parameters::clear() {
  ++version_;
  params_.clear();
  named_.clear();
  byName_.clear();
  // Both allocators are null until init has run.
  if(vals_)
    vals_->clear();
  if(grads_)
    grads_->clear();
}

}  // namespace valtren
