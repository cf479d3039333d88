#include "graph/node.h"

#include "common/logging.h"
#include "graph/expression_graph.h"

#include <sstream>

namespace valtren {

Node::Node(std::shared_ptr<ExpressionGraph> graph, const Shape& shape, const Type& valueType)
    : graph_(graph), graphPointer_(graph.get()), shape_(shape), valueType_(valueType) {}

Node::Node(const Chainable<Tensor>& sibling, const Shape& shape, const Type& valueType)
    : graph_(sibling.graphHandle()), graphPointer_(sibling.liveGraph()), shape_(shape), valueType_(valueType) {}

Node::~Node() { releaseMemory(); }

void Node::forward() {
  if(recorder_)
    recorder_->before(recorderHash_);
  runForward();
  if(recorder_)
    recorder_->after(recorderHash_, recorderStop_);
}

void Node::backward() {
  if(recorder_)
    recorder_->before(recorderHash_);
  runBackwardOps(backwardOps());
  if(recorder_ && recorderStop_)
    recorder_->after(recorderHash_, true);
}

void Node::runForwardOps(const NodeOps& ops) {
  for(const auto& op : ops)
    op();
}

void Node::runBackwardOps(const NodeOps& ops) {
  // Entry i belongs to child i; a list never runs past the children it was built for.
  std::size_t n = std::min(ops.size(), children_.size());
  for(std::size_t i = 0; i < n; ++i)
    if(child(i)->trainable())
      ops[i]();
}

void Node::allocate() {
  if(!val_)
    liveGraph()->allocateForward(Expr(this));
}

void Node::releaseMemory() {
  if(!freeAllowed_ || (!val_ && !adj_))
    return;
  // Inside its graph's forward pass on this thread, where an inference step drops most of its
  // nodes, the graph is alive and two atomic updates are spared. Elsewhere the node may be
  // dropped on another thread than the graph's: a share keeps the graph alive for the call.
  std::shared_ptr<ExpressionGraph> share;
  ExpressionGraph* g = Node::liveGraph();
  if(!ExpressionGraph::forwardRunsOnThisThread(g)) {
    share = graph();
    g = share.get();
  }
  if(!g)
    return;
  if(val_) {
    g->free(val_);
    val_ = nullptr;
  }
  if(adj_) {
    g->free(adj_);
    adj_ = nullptr;
  }
}

void Node::free() { releaseMemory(); }

void Node::setOneAdjoint() {
  if(!adj_) {
    graph()->allocateBackward(Expr(this));
    if(adj_)
      adj_->set(1.f);
  }
}

void Node::setZeroAdjoint() {
  if(!adj_) {
    graph()->allocateBackward(Expr(this));
    if(adj_)
      adj_->set(0.f);
  }
}

float Node::scalar() { return val_->scalar(); }

std::string Node::label() {
  std::stringstream label;
  label << "<" << type();
  if(name() != "none")
    label << "<br/>" << "\"" << name() << "\"";
  label << " (" << getId() << "/" << (trainable() ? 1 : 0) << ")>";
  return label.str();
}

std::string Node::graphviz() {
  // The node's address identifies it; children are reached through the same interface pointer.
  const void* self = static_cast<Chainable<Tensor>*>(this);
  std::stringstream ss;
  ss << "\"" << self << "\" [shape=\"" << form() << "\", label=" << label() << ", style=\"filled\", "
     << (checkpoint_ ? "penwidth=3" : "penwidth=1") << ", fillcolor=\"" << color() << "\"];" << std::endl;
  for(auto&& child : children())
    ss << "\"" << static_cast<const void*>(child.get()) << "\" -> \"" << self << "\";" << std::endl;
  if(subtape_)
    for(auto&& node : *subtape_)
      ss << "\"" << static_cast<const void*>(node.get()) << "\" -> \"" << self << "\" [style=dotted];" << std::endl;
  ss << std::endl;
  return ss.str();
}

// ---------------------------------------------------------------------------------------------

namespace {
// The first child, after making sure there is one.
const Expr& firstChild(const ExprList& nodes) {
  if(nodes.empty())
    NaryNodeOp::commonType(nodes);  // aborts
  return nodes.front();
}
}  // namespace

NaryNodeOp::NaryNodeOp(const ExprList& nodes, Shape shape, Type valueType)
    : Node(*firstChild(nodes), shape, valueType) {
  bool anyTrainable = false;
  bool allMemoize = true;
  for(auto& child : nodes) {
    children_.push_back(child);
    anyTrainable = anyTrainable || child->trainable();
    allMemoize = allMemoize && child->memoize();
  }
  setTrainable(anyTrainable);
  setMemoize(allMemoize);
}

NaryNodeOp::NaryNodeOp(const ExprList& nodes, Shape shape)
    : NaryNodeOp(nodes, shape, commonType(nodes)) {}

NaryNodeOp::NaryNodeOp(const ExprList& nodes) : NaryNodeOp(nodes, firstChild(nodes)->shape()) {}

Type NaryNodeOp::commonType(const ExprList& nodes) {
  ABORT_IF(nodes.empty(), "NaryNodeOp has no children");
  Type type = nodes[0]->valueType();
  for(std::size_t i = 1; i < nodes.size(); ++i)
    ABORT_IF(nodes[i]->valueType() != type, "Child {} has different type (first: {} != child: {})", i, type,
             nodes[i]->valueType());
  return type;
}

std::size_t NaryNodeOp::hash() {
  if(!hashCache_) {
    std::uint64_t h = hashing::hashValue(name());
    h = hashing::combine(h, hashing::hashValue(type()));
    h = hashing::combine(h, hashing::hashValue(static_cast<std::uint64_t>(valueType())));
    for(auto& child : children())
      h = hashing::combine(h, hashing::hashValue(static_cast<std::uint64_t>(child->hash())));
    hashCache_ = static_cast<std::size_t>(h);
  }
  return hashCache_;
}

bool NaryNodeOp::equal(Expr node) {
  // Cheapest first: the operation's name is built as a string on every call.
  if(valueType() != node->valueType())
    return false;
  auto& theirs = node->children();
  if(children().size() != theirs.size())
    return false;
  // The very same child nodes, not merely equal ids: ids repeat across builds, since a memoised
  // node keeps the id of the build that made it.
  for(std::size_t i = 0; i < children().size(); ++i)
    if(children()[i].get() != theirs[i].get())
      return false;
  if(name() != node->name())
    return false;
  return type() == node->type();
}

// ---------------------------------------------------------------------------------------------

UnaryNodeOp::UnaryNodeOp(Expr a, Shape shape, Type valueType) : NaryNodeOp({a}, shape, valueType) {}
UnaryNodeOp::UnaryNodeOp(Expr a, Type valueType) : NaryNodeOp({a}, a->shape(), valueType) {}
UnaryNodeOp::UnaryNodeOp(Expr a, Shape shape) : NaryNodeOp({a}, shape, a->valueType()) {}
UnaryNodeOp::UnaryNodeOp(Expr a) : NaryNodeOp({a}, a->shape(), a->valueType()) {}

}  // namespace valtren
