#pragma once

// The common node implementation and the bases of all operation nodes.
//
// Node classes override only what differs; a closure-based class overrides forwardOps and
// backwardOps (entry i of a backward list belongs to child i and runs only when child i is
// trainable). Classes with members beyond their children extend hash and equal:
//
//   size_t hash() override {
//     if(!hashCache_) {
//       size_t h = NaryNodeOp::hash();
//       hashing::hashCombine(h, member_);
//       hashCache_ = h;
//     }
//     return hashCache_;
//   }
//   bool equal(Expr node) override {
//     if(!NaryNodeOp::equal(node)) return false;
//     auto* other = nodeAs<ThisClass>(node);
//     return other && member_ == other->member_;
//   }

#include "graph/chainable.h"
#include "graph/node_hash.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace valtren {

class Node : public Chainable<Tensor> {
protected:
  std::size_t id_{0};
  std::size_t edges_{0};
  bool trainable_{true};
  bool freeAllowed_{true};
  bool memoize_{false};

  ExprList children_;

  std::weak_ptr<ExpressionGraph> graph_;
  // graph_'s target: taking a share through graph_ is two atomic updates of a count every node of
  // the graph shares, which building and running each node paid several times over.
  ExpressionGraph* graphPointer_{nullptr};
  Shape shape_{1};
  Type valueType_{Type::float32};

  std::string name_{"none"};

  Tensor val_{nullptr};
  Tensor adj_{nullptr};

  bool markedForDebug_{false};
  std::string debugMessage_;

  std::shared_ptr<std::list<Expr>> subtape_;
  bool checkpoint_{false};

  std::shared_ptr<Recorder> recorder_;
  std::size_t recorderHash_{0};
  bool recorderStop_{false};

public:
  Node(std::shared_ptr<ExpressionGraph> graph, const Shape& shape, const Type& valueType = Type::float32);
  // A node on the graph of `sibling`.
  Node(const Chainable<Tensor>& sibling, const Shape& shape, const Type& valueType);
  virtual ~Node();

  virtual void forward() override;
  virtual void backward() override;
  virtual NodeOps forwardOps() override { return {}; }
  virtual NodeOps backwardOps() override { return {}; }

  virtual void allocate() override;
  virtual void free() override;
  virtual void init() override {}

  virtual void setOneAdjoint() override;
  virtual void setZeroAdjoint() override;

  virtual bool trainable() override { return trainable_; }
  virtual void setTrainable(bool trainable) override { trainable_ = trainable; }
  virtual bool memoize() override { return memoize_; }
  virtual void setMemoize(bool memoize) override { memoize_ = memoize; }

  virtual void setId(std::size_t id) override { id_ = id; }
  virtual std::size_t getId() override { return id_; }

  virtual std::shared_ptr<ExpressionGraph> graph() override { return graph_.lock(); }
  virtual ExpressionGraph* liveGraph() const override { return graph_.expired() ? nullptr : graphPointer_; }
  virtual const std::weak_ptr<ExpressionGraph>& graphHandle() const override { return graph_; }

  virtual Shape& shape() override { return shape_; }
  virtual Type valueType() override { return valueType_; }

  virtual ExprList& children() override { return children_; }
  virtual Expr child(std::size_t index) override { return children_[index]; }

  virtual Tensor& val() override { return val_; }
  virtual Tensor& grad() override { return adj_; }
  virtual float scalar() override;

  virtual const std::string color() override { return "orange"; }
  virtual const std::string form() override { return "box"; }
  virtual std::string label() override;
  virtual std::string graphviz() override;

  virtual void setName(const std::string& name) override { name_ = name; }
  virtual const std::string& name() const override { return name_; }

  virtual void debug(const std::string& message) override {
    debugMessage_ = message;
    markedForDebug_ = true;
  }
  virtual bool markedForDebug() override { return markedForDebug_; }
  virtual const std::string& debugMessage() override { return debugMessage_; }

  virtual void setRecorder(std::shared_ptr<Recorder> recorder, std::size_t recorderHash, bool stop) override {
    recorder_ = std::move(recorder);
    recorderHash_ = recorderHash;
    recorderStop_ = stop;
  }

  virtual void markCheckpoint() override { checkpoint_ = true; }
  virtual bool isCheckpoint() const override { return children_.empty() || checkpoint_; }
  virtual void setSubtape(std::shared_ptr<std::list<Expr>> subtape) override { subtape_ = std::move(subtape); }
  virtual std::shared_ptr<std::list<Expr>> getSubtape() override { return subtape_; }

  virtual void runForwardOps(const NodeOps& ops);
  // The work of forward between the recorder's calls: the closures of forwardOps. A node made at
  // every step overrides it with that work itself, instead of building the list at every run.
  virtual void runForward() { runForwardOps(forwardOps()); }
  virtual void runBackwardOps(const NodeOps& ops);

  virtual void increaseEdges(std::size_t n = 1) { edges_ += n; }
  virtual void decreaseEdges(std::size_t n = 1) { edges_ -= n; }
  virtual std::size_t edges() { return edges_; }

private:
  // Returns value and gradient memory to the graph's workspace; the destructor's form of free.
  void releaseMemory();
};

class NaryNodeOp : public Node {
protected:
  std::size_t hashCache_{0};

public:
  NaryNodeOp(const ExprList& nodes, Shape shape, Type valueType);
  NaryNodeOp(const ExprList& nodes, Shape shape);
  NaryNodeOp(const ExprList& nodes);
  virtual ~NaryNodeOp() {}

  // The element type shared by all children; a mismatch aborts naming the first differing child.
  static Type commonType(const ExprList& nodes);

  virtual ExprList& children() override { return children_; }

  virtual std::size_t hash() override;
  // Same operation, name and element type over the very same children.
  virtual bool equal(Expr node) override;
};

class UnaryNodeOp : public NaryNodeOp {
public:
  UnaryNodeOp(Expr a, Shape shape, Type valueType);
  UnaryNodeOp(Expr a, Type valueType);
  UnaryNodeOp(Expr a, Shape shape);
  UnaryNodeOp(Expr a);
  virtual ~UnaryNodeOp() {}

  virtual const std::string color() override { return "yellow"; }
};

// The node behind a handle as a class T, or null when it is of another class.
template <class T> T* nodeAs(const Expr& node) { return dynamic_cast<T*>(node.get()); }

}  // namespace valtren
