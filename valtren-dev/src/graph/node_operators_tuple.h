#pragma once

// Nodes with a second result. The node holds the second tensor itself and shows it to the rest of
// the graph through a tuple view, a node whose value is that tensor.

#include "graph/node.h"

#include <cstddef>
#include <string>

namespace valtren {

class TupleNode {
protected:
  Tensor tupleVal_;

public:
  virtual ~TupleNode() {}

  virtual void allocateTupleValue() = 0;
  virtual void freeTupleValue() = 0;
  virtual Expr tupleView() = 0;

  Tensor& tupleValue() { return tupleVal_; }
};

// Never trainable; computes nothing and owns no memory.
class TupleViewNodeOp : public UnaryNodeOp {
private:
  Expr viewedChild_;

public:
  TupleViewNodeOp(Expr origin, Shape shape, Type type);
  ~TupleViewNodeOp();

  void forward() override {}
  void backward() override {}
  void allocate() override {}
  void free() override {}
  void setOneAdjoint() override {}
  void setZeroAdjoint() override {}

  Tensor& val() override;
  Tensor& grad() override;

  const std::string type() override { return "tupleView"; }
  const std::string color() override { return "grey"; }
};

// The k largest (descending) or smallest values of every row along the last axis; the tuple value
// holds their positions in the row (uint32).
class TopKNodeOp : public UnaryNodeOp, public TupleNode {
private:
  int k_;
  int axis_;
  bool descending_;

public:
  TopKNodeOp(Expr a, int k, int axis, bool descending = true);
  ~TopKNodeOp();

  static Shape newShape(Expr a, int k, int axis);

  void allocateTupleValue() override;
  void freeTupleValue() override;
  Expr tupleView() override;

  void forward() override;
  void backward() override;
  void allocate() override;
  void free() override;

  const std::string type() override { return "topk"; }

  std::size_t hash() override;
  bool equal(Expr node) override;

  int k() const { return k_; }
  int axis() const { return axis_; }
  bool descending() const { return descending_; }
};

}  // namespace valtren
