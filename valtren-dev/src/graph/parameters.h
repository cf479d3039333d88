#pragma once

// The named parameters of one element type, with their own value and gradient memory. Values are
// laid out once, in one exact block, in name order.

#include "graph/chainable.h"
#include "tensors/backend.h"
#include "tensors/device.h"
#include "tensors/tensor_allocator.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace valtren {

class Parameters {
protected:
  Type elementType_;
  std::vector<Expr> params_;
  std::map<std::string, Expr> named_;
  // The same by hash: layers look their parameters up by name at every step.
  std::unordered_map<std::string, Expr> byName_;
  std::shared_ptr<TensorAllocator> vals_;
  std::shared_ptr<TensorAllocator> grads_;
  std::shared_ptr<Backend> backend_;
  bool laidOut_{false};
  // Counts the changes to which names there are, for lookups kept elsewhere.
  std::uint64_t version_{0};

  // Sum of the aligned byte sizes of the parameters for that allocator (values: those that have none
  // yet, as a value shared from elsewhere needs no room here).
  std::size_t totalSize(const std::shared_ptr<TensorAllocator>& allocator, bool withoutValueOnly) const;
  void sortByName();

public:
  explicit Parameters(Type elementType);
  virtual ~Parameters();

  virtual void init(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device);
  virtual void init(std::shared_ptr<Backend> backend);

  virtual void allocateForward();
  virtual void allocateBackward();
  virtual void setZeroAdjoint();

  // One tensor over all value (gradient) memory.
  virtual Tensor vals();
  virtual Tensor grads();

  virtual void clear();

  void add(Expr p, const std::string& name);
  // Gives up the value memory, which the parameters' values go on pointing into, and starts an empty
  // one; later layouts and clear() no longer touch the memory given up.
  std::shared_ptr<TensorAllocator> releaseValues();
  Expr get(const std::string& name) const;
  std::uint64_t version() const { return version_; }

  std::vector<Expr>::iterator begin() { return params_.begin(); }
  std::vector<Expr>::iterator end() { return params_.end(); }
  std::size_t size() const { return params_.size(); }
  const std::map<std::string, Expr>& getMap() const { return named_; }

  Type getElementType() const { return elementType_; }
  std::shared_ptr<TensorAllocator> valueAllocator() const { return vals_; }
  std::shared_ptr<TensorAllocator> gradientAllocator() const { return grads_; }

  // Bytes a node of this shape and type takes in an allocator of that alignment.
  static std::size_t alignedSize(const Shape& shape, Type type, std::size_t alignment);
};

}  // namespace valtren
