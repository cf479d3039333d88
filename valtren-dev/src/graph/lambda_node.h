#pragma once

// A node whose computation comes from outside as a function of the node and its children. Each
// lambda node owns its function objects, so it equals only itself and is never merged.

#include "graph/node.h"

#include <functional>
#include <memory>
#include <vector>

namespace valtren {

typedef std::function<void(Expr, const std::vector<Expr>&)> LambdaNodeFunctor;

class LambdaNodeOp : public NaryNodeOp {
private:
  std::unique_ptr<LambdaNodeFunctor> forward_;
  std::unique_ptr<LambdaNodeFunctor> backward_;

public:
  LambdaNodeOp(const std::vector<Expr>& inputs, Shape shape, Type type, LambdaNodeFunctor forward);
  ~LambdaNodeOp();

  void forward() override;
  void backward() override;

  const std::string type() override { return "lambda"; }

  std::size_t hash() override;
  bool equal(Expr node) override;
};

}  // namespace valtren
