#pragma once

// The interface every graph node implements, and the node handle. The reference count lives in
// the node and is a plain counter: a graph and its nodes belong to one thread at a time.

#include "common/shape.h"
#include "common/types.h"
#include "graph/expr_list.h"
#include "graph/node_ops.h"
#include "tensors/intrusive_ptr.h"
#include "tensors/node_cache.h"
#include "tensors/tensor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace valtren {

template <class DataType> class Chainable;
typedef IntrusivePtr<Chainable<Tensor>> Expr;
typedef SmallHandleList<Expr> ExprList;

class ExpressionGraph;

// Nodes in the order a build lists them; its entries come and go with every step.
typedef std::list<Expr, nodecache::Allocator<Expr>> NodeTape;

// Optional observer of a node's closure runs. Nothing in the engine attaches one.
class Recorder {
public:
  virtual ~Recorder() {}
  virtual void before(std::size_t recorderHash) = 0;
  virtual void after(std::size_t recorderHash, bool stop) = 0;
};

// Declaration order is the order of the node interface; every node class keeps it.
template <class DataType> class Chainable {
public:
  Chainable() {}
  Chainable(const Chainable&) = delete;
  Chainable& operator=(const Chainable&) = delete;
  virtual ~Chainable() {}

  // Nodes come and go by the hundred every step: their memory is reused per thread.
  static void* operator new(std::size_t bytes) { return nodecache::take(bytes); }
  static void operator delete(void* piece, std::size_t bytes) noexcept { nodecache::give(piece, bytes); }
  // A node class of larger alignment than the heap's bypasses the cache.
  static void* operator new(std::size_t bytes, std::align_val_t alignment) { return ::operator new(bytes, alignment); }
  static void operator delete(void* piece, std::size_t, std::align_val_t alignment) noexcept {
    ::operator delete(piece, alignment);
  }

  virtual void forward() = 0;
  virtual void backward() = 0;
  virtual NodeOps forwardOps() = 0;
  virtual NodeOps backwardOps() = 0;

  virtual void allocate() = 0;
  virtual void free() = 0;
  virtual void init() = 0;

  virtual void setOneAdjoint() {}
  virtual void setZeroAdjoint() {}

  virtual bool trainable() = 0;
  virtual void setTrainable(bool) = 0;
  virtual bool memoize() = 0;
  virtual void setMemoize(bool) = 0;

  virtual void setId(std::size_t) = 0;
  virtual std::size_t getId() = 0;

  virtual std::shared_ptr<ExpressionGraph> graph() = 0;
  // The graph without taking a share in it, null once it is gone: for building on it and for its
  // own calls, which run while someone holds it.
  virtual ExpressionGraph* liveGraph() const = 0;
  virtual const std::weak_ptr<ExpressionGraph>& graphHandle() const = 0;

  virtual Shape& shape() = 0;
  virtual Type valueType() = 0;

  virtual ExprList& children() = 0;
  virtual Expr child(std::size_t index) = 0;
  // The node whose value a reshaping view shows under its own shape; null for any other node.
  virtual const Expr* reshapedChild() const { return nullptr; }

  virtual DataType& val() = 0;
  virtual DataType& grad() = 0;
  virtual float scalar() = 0;

  virtual const std::string type() = 0;
  virtual const std::string color() = 0;
  virtual const std::string form() = 0;
  virtual std::string label() = 0;
  virtual std::string graphviz() = 0;

  virtual void setName(const std::string&) = 0;
  virtual const std::string& name() const = 0;

  virtual void debug(const std::string& message) = 0;
  virtual bool markedForDebug() = 0;
  virtual const std::string& debugMessage() = 0;

  virtual std::size_t hash() = 0;
  virtual bool equal(Expr) = 0;

  virtual void setRecorder(std::shared_ptr<Recorder> recorder, std::size_t recorderHash, bool stop) = 0;

  virtual void markCheckpoint() = 0;
  virtual bool isCheckpoint() const = 0;
  virtual void setSubtape(std::shared_ptr<std::list<Expr>> subtape) = 0;
  virtual std::shared_ptr<std::list<Expr>> getSubtape() = 0;

  friend void intrusivePtrAddRef(Chainable* node) { ++node->references_; }
  friend void intrusivePtrRelease(Chainable* node) {
    if(--node->references_ == 0)
      delete node;
  }
  friend std::int64_t intrusivePtrUseCount(const Chainable* node) {
    return static_cast<std::int64_t>(node->references_);
  }

private:
  std::size_t references_{0};
};

}  // namespace valtren
