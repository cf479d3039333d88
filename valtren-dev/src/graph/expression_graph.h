#pragma once

// The expression graph of one worker: gives nodes their ids, merges equal nodes, runs the forward
// pass in creation order, and owns the parameter stores and the workspace (tensor store).

#include "common/io_item.h"
#include "graph/chainable.h"
#include "graph/found_params.h"
#include "graph/node.h"
#include "graph/node_initializers.h"
#include "graph/node_table.h"
#include "graph/parameters.h"
#include "graph/shared_parameters.h"
#include "tensors/allocator.h"
#include "tensors/backend.h"
#include "tensors/device.h"
#include "tensors/tensor_allocator.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace valtren {

typedef std::uint32_t IndexType;

// The graph's workspace: the main allocator for ordinary node values, the cache allocator for
// memoisable ones, and the two memo tables behind ExpressionGraph::add.
class Tensors {
private:
  std::shared_ptr<TensorAllocator> tensors_;
  std::shared_ptr<TensorAllocator> cache_;

  // Nodes of the current run by hash; not owning.
  typedef NodeTable<Chainable<Tensor>> WeakMemory;
  // Memoisable nodes; owning, kept while the store lives.
  typedef std::unordered_map<std::size_t, std::vector<Expr>> Memory;

  std::shared_ptr<WeakMemory> shortterm_;
  std::shared_ptr<Memory> longterm_;

public:
  // Names memoised nodes that a caller derives from two given nodes alone, with a tag of the
  // caller's for everything else they depend on.
  struct DerivedKey {
    const void* first;
    const void* second;
    std::uint64_t tag;
    bool operator==(const DerivedKey& o) const { return first == o.first && second == o.second && tag == o.tag; }
  };

private:
  struct DerivedKeyHash {
    std::size_t operator()(const DerivedKey& k) const {
      std::size_t h = std::hash<const void*>()(k.first);
      h ^= std::hash<const void*>()(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h ^= std::hash<std::uint64_t>()(k.tag) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h;
    }
  };
  struct Derived {
    std::vector<Expr> sources;  // held, so that their addresses cannot name other nodes later
    std::vector<Expr> nodes;
  };
  std::unordered_map<DerivedKey, Derived, DerivedKeyHash> derived_;

  // Main-allocator blocks handed to node values, so that clear() can tell which of them a live
  // handle still uses.
  std::vector<IntrusivePtr<MemoryBlock>> handedOut_;
  std::size_t handedOutPruned_{0};
  void track(const Tensor& t);
  void pruneHandedOut();

public:
  explicit Tensors(std::shared_ptr<Backend> backend);
  Tensors(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device);

  void reserve(std::size_t bytes);

  void allocateForward(Expr node);
  void allocateBackward(Expr node);
  // false when the tensor's block is not the main allocator's.
  bool free(const Tensor& tensor);

  std::shared_ptr<TensorAllocator> getTensorAllocator() { return tensors_; }
  std::shared_ptr<TensorAllocator> getCacheAllocator() { return cache_; }
  std::shared_ptr<Allocator> getAllocator() { return tensors_->allocator(); }

  // The equal node remembered earlier, or null after remembering this one.
  Expr findOrRemember(Expr node);

  // Derived nodes remembered earlier, so that a build can take them without building and merging
  // them again; null when unknown or when one of them has no value yet (built in this build and
  // not run: the caller builds them anew, which finds them the ordinary way).
  const std::vector<Expr>* findDerived(const DerivedKey& key) const;
  // Only memoised nodes (null entries allowed), which the long-term table would hand out anyway.
  void rememberDerived(const DerivedKey& key, std::vector<Expr> sources, std::vector<Expr> nodes);

  // Releases the workspace of the current build and empties the short-term table. Memory that a
  // live tensor still uses is kept until that tensor goes.
  void clear();
  void clearShortterm();

  std::size_t shorttermEntries() const;
  std::size_t longtermEntries() const;
};

class ExpressionGraph : public std::enable_shared_from_this<ExpressionGraph> {
private:
  std::size_t count_{0};

  std::unordered_set<Expr> topNodes_;
  NodeTape nodesForward_;
  NodeTape nodesBackward_;

  std::shared_ptr<Tensors> tensors_;

  Type defaultElementType_{Type::float32};
  bool inferenceOnly_{false};
  bool checkpointing_{false};
  bool reloaded_{false};
  bool throwNaN_{false};

  std::map<Type, std::shared_ptr<Parameters>> paramsByElementType_;
  // Read-only values this graph's parameters point into, kept while the graph lives.
  std::vector<std::shared_ptr<const SharedParameters>> sharedParameters_;
  std::shared_ptr<Backend> backend_;
  std::string namespace_;

  void forward(NodeTape& forwardTape, bool finalPass);
  void createSubtape(Expr node);
  // The name in the graph's namespace; valid until the next call.
  const std::string& fullName(const std::string& name) const;
  mutable std::string fullNameBuffer_;
  // An inference graph's parameters found before, with their values set.
  std::unique_ptr<FoundParams> found_;
  // The parameter an inference graph finds again under that name, or null.
  Expr foundParam(const ParamName& name, const Shape& shape, Type elementType, bool fixed, bool typeSpecified);

public:
  explicit ExpressionGraph(bool inference = false);
  virtual ~ExpressionGraph();

  virtual void setDevice(DeviceId deviceId = {}, std::shared_ptr<Device> device = nullptr);
  virtual void copyParams(std::shared_ptr<ExpressionGraph> graph);

  DeviceId getDeviceId() { return backend_->deviceId(); }
  std::shared_ptr<Backend> getBackend() { return backend_; }
  bool isInference() const { return inferenceOnly_; }

  void setDefaultElementType(Type valueType);
  Type getDefaultElementType() const { return defaultElementType_; }

  void setNamespace(const std::string& newNamespace) { namespace_ = newNamespace; }
  const std::string& getNamespace() const { return namespace_; }

  void setCheckpointing(bool checkpointing) { checkpointing_ = checkpointing; }
  bool isCheckpointing() const { return checkpointing_; }
  void setThrowNaN(bool throwNaN) { throwNaN_ = throwNaN; }
  bool getThrowNaN() const { return throwNaN_; }
  void setReloaded(bool reloaded) { reloaded_ = reloaded; }
  bool isReloaded() const { return reloaded_; }

  void reserveWorkspaceMB(std::size_t num);

  // The only way into the graph: returns an equal node built before, or lists and returns this one.
  Expr add(Expr node);

  void forward();
  void forwardNext();
  void clear();

  void allocateForward(Expr node);
  void allocateBackward(Expr node);
  void free(const Tensor& tensor);
  // Whether this thread is inside graph's forward pass, which holds it alive: its nodes dying
  // there give their values back without taking a share in it.
  static bool forwardRunsOnThisThread(const ExpressionGraph* graph);

  // Empty before setDevice.
  std::shared_ptr<Allocator> allocator() { return tensors_ ? tensors_->getAllocator() : nullptr; }
  std::shared_ptr<TensorAllocator> getTensorAllocator() { return tensors_ ? tensors_->getTensorAllocator() : nullptr; }
  std::shared_ptr<Tensors> getTensors() { return tensors_; }

  Expr constant(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init, Type valueType);
  Expr constant(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init);
  Expr ones(const Shape& shape);
  Expr indices(const std::vector<IndexType>& indicesVector);
  // Shaped like the indexee with every dimension 1 except `axis`.
  Expr indices(const std::vector<IndexType>& indicesVector, Expr indexee, int axis);
  Expr dropoutMask(float dropProb, const Shape& shape);

  void checkNaN(Tensor t);

  Expr param(const std::string& pname,
             const Shape& shape,
             const std::shared_ptr<inits::NodeInitializer>& init,
             Type elementType,
             bool fixed,
             bool typeSpecified);
  Expr param(const std::string& pname,
             const Shape& shape,
             const std::shared_ptr<inits::NodeInitializer>& init,
             bool fixed = false);
  Expr param(const std::string& pname,
             const Shape& shape,
             const std::shared_ptr<inits::NodeInitializer>& init,
             Type elementType);
  // The same, the name in pieces and the initializer made by makeInit(): an inference graph that
  // finds the parameter again puts together no name and makes no initializer.
  template <class MakeInit>
  Expr param(const ParamName& name,
             const Shape& shape,
             MakeInit&& makeInit,
             Type elementType,
             bool fixed,
             bool typeSpecified) {
    if(Expr p = foundParam(name, shape, elementType, fixed, typeSpecified))
      return p;
    return param(name.joined(), shape, makeInit(), elementType, fixed, typeSpecified);
  }

  Expr get(const std::string& name);
  std::shared_ptr<Parameters> params();
  const std::map<Type, std::shared_ptr<Parameters>>& paramsByElementType() const { return paramsByElementType_; }
  // The store that holds (or would hold) the parameter, and the parameter when it exists.
  std::pair<std::shared_ptr<Parameters>, Expr> findParams(const std::string& name,
                                                          Type elementType,
                                                          bool typeSpecified) const;

  void load(const std::vector<io::Item>& items, bool markReloaded = true);
  // The same, taking the items over: until the parameters are laid out their initialisers hold
  // the items themselves, not a copy beside the caller's.
  void load(std::vector<io::Item>&& items, bool markReloaded = true);
  void load(const std::string& name, bool markReloaded = true);
  // A binary model image of `length` bytes in memory.
  void mmap(const void* ptr, std::size_t length, bool markReloaded = true);

  // Hands the laid-out parameter values (after forward) over to a read-only store that other
  // inference graphs can use; this graph goes on using them too. Nothing may write them afterwards.
  std::shared_ptr<const SharedParameters> shareParameters();
  // Parameters whose values are those of the store, under the store's full names; the graph holds
  // no value memory of its own for them. Before any parameter of the same name exists.
  void useParameters(std::shared_ptr<const SharedParameters> shared);

  void save(std::vector<io::Item>& ioItems);
  void save(const std::string& name, const std::string& meta = "");

  // Inspection.
  std::size_t nodeCount() const { return count_; }
  const NodeTape& nodesForward() const { return nodesForward_; }
  const NodeTape& nodesBackward() const { return nodesBackward_; }
  const std::unordered_set<Expr>& topNodes() const { return topNodes_; }
};

}  // namespace valtren
