#include "graph/expression_graph.h"

#include "common/io.h"
#include "common/logging.h"
#include "graph/node_operators.h"
#include "tensors/cpu/backend.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <iterator>

namespace valtren {

// ---------------------------------------------------------------------------------------------
// Tensor store

namespace {
thread_local const ExpressionGraph* runningForward = nullptr;

bool allComputed(const std::vector<Expr>& nodes) {
  for(auto& n : nodes)
    if(n && !n->val())
      return false;
  return true;
}
}  // namespace

Tensors::Tensors(std::shared_ptr<Backend> backend)
    : tensors_(std::make_shared<TensorAllocator>(backend)),
      cache_(std::make_shared<TensorAllocator>(backend)),
      shortterm_(std::make_shared<WeakMemory>()),
      longterm_(std::make_shared<Memory>()) {}

Tensors::Tensors(std::shared_ptr<Backend> backend, std::shared_ptr<Device> device)
    : tensors_(std::make_shared<TensorAllocator>(backend, device)),
      cache_(std::make_shared<TensorAllocator>(backend)),
      shortterm_(std::make_shared<WeakMemory>()),
      longterm_(std::make_shared<Memory>()) {}

void Tensors::reserve(std::size_t bytes) {
  // Reserving moves the device block: nothing handed out before survives it.
  handedOut_.clear();
  handedOutPruned_ = 0;
  tensors_->reserve(bytes);
}

void Tensors::track(const Tensor& t) {
  handedOut_.push_back(t->memory());
  // Values freed during a run leave dead records; drop them now and then so the list follows
  // the live values rather than every allocation ever made.
  if(handedOut_.size() > 2 * handedOutPruned_ + 256)
    pruneHandedOut();
}

void Tensors::pruneHandedOut() {
  std::size_t kept = 0;
  for(auto& block : handedOut_)
    if(block->data() != nullptr)
      handedOut_[kept++] = block;
  handedOut_.resize(kept);
  handedOutPruned_ = kept;
}

void Tensors::allocateForward(Expr node) {
  if(node->val())
    return;
  if(node->memoize()) {
    cache_->allocate(node->val(), node->shape(), node->valueType());
  } else {
    tensors_->allocate(node->val(), node->shape(), node->valueType());
    track(node->val());
  }
}

void Tensors::allocateBackward(Expr node) {
  if(node->grad())
    return;
  tensors_->allocate(node->grad(), node->shape(), node->valueType());
  track(node->grad());
}

bool Tensors::free(const Tensor& tensor) { return tensors_->free(tensor); }

Expr Tensors::findOrRemember(Expr node) {
  std::size_t hash = node->hash();
  // Parameters are found again through their store, never through the long-term table.
  bool longterm = node->memoize() && node->type() != "param";
  if(longterm) {
    auto it = longterm_->find(hash);
    // A shared hash is no proof: only an equal node may stand in for this one.
    if(it != longterm_->end())
      for(auto& stored : it->second)
        if(node->equal(stored))
          return stored;
  }

  if(auto* stored = shortterm_->find(hash, [&](Chainable<Tensor>* candidate) { return node->equal(Expr(candidate)); }))
    return Expr(stored);
  shortterm_->insert(hash, node.get());

  // Remembered only once it is sure to be listed and computed; a node that lost to an equal one
  // of this run would otherwise be handed out later without a value.
  if(longterm)
    (*longterm_)[hash].push_back(node);
  return nullptr;
}

void Tensors::clear() {
  shortterm_->clear();
  // A node built but never run has no value; handing it out in a later build would skip its
  // computation.
  for(auto it = longterm_->begin(); it != longterm_->end();) {
    auto& nodes = it->second;
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const Expr& n) { return !n->val(); }), nodes.end());
    it = nodes.empty() ? longterm_->erase(it) : std::next(it);
  }
  // Likewise for the derived nodes: those that never ran are built again.
  for(auto it = derived_.begin(); it != derived_.end();)
    it = allComputed(it->second.nodes) ? std::next(it) : derived_.erase(it);
  pruneHandedOut();

  // A record is held by the allocator and by this list; a third holder is a live tensor.
  const std::size_t unused = 2;
  bool anyLive = false;
  for(auto& block : handedOut_)
    if(block.useCount() > unused)
      anyLive = true;

  if(!anyLive) {
    handedOut_.clear();
    handedOutPruned_ = 0;
    tensors_->clear();
    return;
  }

  // Some caller still holds a value of this build: give back everything else, keep that.
  auto allocator = tensors_->allocator();
  std::size_t kept = 0;
  for(auto& block : handedOut_) {
    if(block.useCount() > unused)
      handedOut_[kept++] = block;
    else
      allocator->freeBlock(block);
  }
  handedOut_.resize(kept);
  handedOutPruned_ = kept;
}

const std::vector<Expr>* Tensors::findDerived(const DerivedKey& key) const {
  auto it = derived_.find(key);
  if(it == derived_.end() || !allComputed(it->second.nodes))
    return nullptr;
  return &it->second.nodes;
}

void Tensors::rememberDerived(const DerivedKey& key, std::vector<Expr> sources, std::vector<Expr> nodes) {
  for(auto& n : nodes)
    ABORT_IF(n && !n->memoize(), "Only memoised nodes can be remembered as derived ones, not {}", n->type());
  derived_[key] = {std::move(sources), std::move(nodes)};
}

void Tensors::clearShortterm() { shortterm_->clear(); }

std::size_t Tensors::shorttermEntries() const { return shortterm_->size(); }

std::size_t Tensors::longtermEntries() const {
  std::size_t n = 0;
  for(auto& entry : *longterm_)
    n += entry.second.size();
  return n;
}

// ---------------------------------------------------------------------------------------------
// Graph

ExpressionGraph::ExpressionGraph(bool inference)
    : inferenceOnly_(inference), found_(std::make_unique<FoundParams>()) {}

ExpressionGraph::~ExpressionGraph() {
  // Its entries point at the tables cleared below.
  found_->clear();
  clear();
  for(auto& kv : paramsByElementType_)
    kv.second->clear();
}

void ExpressionGraph::setDevice(DeviceId deviceId, std::shared_ptr<Device> device) {
  if(backend_)
    return;
  backend_ = cpu::makeBackend(deviceId);
  auto params = std::make_shared<Parameters>(defaultElementType_);
  params->init(backend_);
  paramsByElementType_[defaultElementType_] = params;
  if(device)
    tensors_ = std::make_shared<Tensors>(backend_, device);
  else
    tensors_ = std::make_shared<Tensors>(backend_);
  // Every step of a search asks the workspace for the sizes of the step before.
  if(inferenceOnly_)
    tensors_->getAllocator()->setRecycling(true);
}

void ExpressionGraph::setDefaultElementType(Type valueType) {
  ABORT_IF(valueType != defaultElementType_ && !paramsByElementType_.empty(),
           "Parameter objects already exist, cannot change default type from {} to {}", defaultElementType_,
           valueType);
  defaultElementType_ = valueType;
}

void ExpressionGraph::reserveWorkspaceMB(std::size_t num) {
  const std::size_t step = 128 * 1048576;
  std::size_t bytes = num * 1048576;
  std::size_t steps = (bytes + step - 1) / step;
  if(steps == 0)
    return;
  // The allocator reserves the next whole step strictly above what it is given.
  tensors_->reserve(steps * step - 1);
}

Expr ExpressionGraph::add(Expr node) {
  // An inference graph merges only the nodes that outlive a run. Equal nodes within one run are
  // rare there (a mask or two a batch), and hashing and tabling every node of every step costs far
  // more than computing those again.
  if(tensors_ && (!inferenceOnly_ || node->memoize())) {
    auto found = tensors_->findOrRemember(node);
    if(found)
      return found;
  }

  node->setId(count_++);
  // A reshape's run does nothing, and its consumers read its child through it: an inference
  // graph leaves it off the tape, where a decoder step has more of them than of any other node.
  if(inferenceOnly_ && node->reshapedChild())
    return node;
  nodesForward_.push_back(node);
  if(!inferenceOnly_ && node->trainable()) {
    nodesBackward_.push_back(node);
    topNodes_.insert(node);
  }
  if(topNodes_.count(node) != 0)
    for(auto& child : node->children())
      topNodes_.erase(child);
  return node;
}

void ExpressionGraph::forward() {
  for(auto& kv : paramsByElementType_)
    kv.second->allocateForward();
  forwardNext();
}

void ExpressionGraph::forwardNext() {
  if(tensors_)
    tensors_->clearShortterm();

  if(checkpointing_) {
    for(auto& top : topNodes_)
      top->markCheckpoint();
    for(auto it = nodesBackward_.rbegin(); it != nodesBackward_.rend(); ++it)
      if((*it)->isCheckpoint())
        createSubtape(*it);
    for(auto& top : topNodes_) {
      auto subtape = top->getSubtape();
      if(subtape) {
        for(auto& node : *subtape)
          node->markCheckpoint();
        subtape->clear();
      }
    }
  }

  forward(nodesForward_, !checkpointing_);
}

void ExpressionGraph::createSubtape(Expr node) {
  auto subtape = std::make_shared<std::list<Expr>>();
  for(auto& child : node->children()) {
    if(child->isCheckpoint() || child->getSubtape())
      continue;
    createSubtape(child);
    auto childTape = child->getSubtape();
    subtape->splice(subtape->end(), *childTape);
  }
  if(!node->isCheckpoint())
    subtape->push_back(node);
  node->setSubtape(subtape);
}

bool ExpressionGraph::forwardRunsOnThisThread(const ExpressionGraph* graph) {
  return graph && graph == runningForward;
}

void ExpressionGraph::forward(NodeTape& forwardTape, bool finalPass) {
  struct Running {
    const ExpressionGraph* outer = runningForward;
    explicit Running(const ExpressionGraph* graph) { runningForward = graph; }
    ~Running() { runningForward = outer; }
  } running(this);
  while(!forwardTape.empty()) {
    auto v = forwardTape.front();
    // The tape's entries and their nodes were made while the step was built and have left the
    // near caches since: each first read would wait on memory. Fetches started now come in
    // while this node runs: the next node, and the entry after it.
    if(auto next = std::next(forwardTape.begin()); next != forwardTape.end()) {
      __builtin_prefetch(next->get());
      if(auto after = std::next(next); after != forwardTape.end())
        __builtin_prefetch(&*after);
    }

    v->allocate();
    v->init();

    for(auto& child : v->children())
      ABORT_IF(!child->val(), "De-allocated child {} {} of {} {}", child->getId(), child->type(), v->getId(),
               v->type());

    v->forward();

    if(v->trainable() && throwNaN_)
      checkNaN(v->val());

    if(v->markedForDebug()) {
      if(spdlog::get("general")) {
        LOG(info, "Debug: {} op={}", v->debugMessage(), v->type());
        LOG(info, v->val()->debug());
      } else {
        std::cerr << "Debug: " << v->debugMessage() << " op=" << v->type() << std::endl;
        std::cerr << v->val()->debug() << std::endl;
      }
    }

    // Intermediate values go back to the workspace as soon as their last consumer has run. A
    // memoised node keeps its children: they are memoised too, so nothing is held longer, and
    // the long-term table needs them to tell an equal node from one that merely shares a hash.
    if(inferenceOnly_ && !v->memoize())
      v->children().clear();

    if(checkpointing_ && !finalPass) {
      auto subtape = v->getSubtape();
      if(subtape)
        for(auto& node : *subtape)
          node->free();
    }

    forwardTape.pop_front();
  }
}

void ExpressionGraph::clear() {
  count_ = 0;
  nodesForward_.clear();
  nodesBackward_.clear();
  topNodes_.clear();
  if(tensors_)
    tensors_->clear();
}

void ExpressionGraph::allocateForward(Expr node) {
  if(tensors_)
    tensors_->allocateForward(node);
}

void ExpressionGraph::allocateBackward(Expr node) {
  if(tensors_)
    tensors_->allocateBackward(node);
}

void ExpressionGraph::free(const Tensor& tensor) {
  if(tensors_)
    tensors_->free(tensor);
}

// ---------------------------------------------------------------------------------------------
// Constants

Expr ExpressionGraph::constant(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init, Type valueType) {
  return add(Expr(new ConstantNode(shared_from_this(), shape, init, valueType)));
}

Expr ExpressionGraph::constant(const Shape& shape, const std::shared_ptr<inits::NodeInitializer>& init) {
  return constant(shape, init, defaultElementType_);
}

Expr ExpressionGraph::ones(const Shape& shape) { return constant(shape, inits::fromValue(1.f), defaultElementType_); }

Expr ExpressionGraph::indices(const std::vector<IndexType>& indicesVector) {
  return constant({static_cast<int>(indicesVector.size())}, inits::fromVector(indicesVector), Type::uint32);
}

Expr ExpressionGraph::indices(const std::vector<IndexType>& indicesVector, Expr indexee, int axis) {
  Shape shape;
  shape.resize(indexee->shape().size());
  for(auto& d : shape)
    d = 1;
  shape.set(axis, static_cast<int>(indicesVector.size()));
  return constant(shape, inits::fromVector(indicesVector), Type::uint32);
}

Expr ExpressionGraph::dropoutMask(float dropProb, const Shape& shape) {
  return constant(shape, inits::dropout(dropProb), defaultElementType_);
}

void ExpressionGraph::checkNaN(Tensor /*t*/) {
  // The CPU has no NaN scan.
  ABORT("Not implemented");
}

// ---------------------------------------------------------------------------------------------
// Parameters

const std::string& ExpressionGraph::fullName(const std::string& name) const {
  if(namespace_.empty())
    return name;
  // Put together in a kept buffer: every layer asks for its parameters at every step.
  fullNameBuffer_.assign(namespace_).append("::").append(name);
  return fullNameBuffer_;
}

std::pair<std::shared_ptr<Parameters>, Expr> ExpressionGraph::findParams(const std::string& name,
                                                                         Type elementType,
                                                                         bool typeSpecified) const {
  if(typeSpecified) {
    auto it = paramsByElementType_.find(elementType);
    if(it == paramsByElementType_.end())
      return {nullptr, nullptr};
    return {it->second, it->second->get(name)};
  }
  for(auto& kv : paramsByElementType_) {
    auto p = kv.second->get(name);
    if(p)
      return {kv.second, p};
  }
  auto it = paramsByElementType_.find(elementType);
  if(it == paramsByElementType_.end())
    return {nullptr, nullptr};
  return {it->second, nullptr};
}

Expr ExpressionGraph::param(const std::string& pname,
                            const Shape& shape,
                            const std::shared_ptr<inits::NodeInitializer>& init,
                            Type elementType,
                            bool fixed,
                            bool typeSpecified) {
  if(Expr p = foundParam(ParamName{pname, {}, {}}, shape, elementType, fixed, typeSpecified))
    return p;
  const std::string& lookup = fullName(pname);
  auto found = findParams(lookup, elementType, typeSpecified);
  auto params = found.first;
  auto p = found.second;

  if(p) {
    ABORT_IF(shape != p->shape(), "Requested shape {} for existing parameter '{}' does not match original shape {}",
             shape, lookup, p->shape());
    p->setTrainable(!fixed);
    // An inference graph's parameters are allocated by every pass and set once; listed again at
    // every step of a search they would only walk through steps that do nothing.
    auto* node = dynamic_cast<ParamNode*>(p.get());
    if(!inferenceOnly_ || !node || !node->settled())
      add(p);
    else
      found_->remember(namespace_, pname, p, *params, fixed);
    return p;
  }
  const std::string name = lookup;

  if(!params) {
    params = std::make_shared<Parameters>(elementType);
    params->init(backend_);
    paramsByElementType_[elementType] = params;
  }

  ABORT_IF(reloaded_, "Graph was reloaded and parameter '{}' with type {} (specified: {}) is newly created", name,
           elementType, typeSpecified);

  for(auto& kv : paramsByElementType_) {
    auto other = kv.second->get(name);
    ABORT_IF(other, "Parameter with name '{}' already exists and has type {}", name, other->valueType());
  }

  p = add(Expr(new ParamNode(shared_from_this(), shape, init, elementType, fixed)));
  LOG(debug, "Created parameter {} with shape {} and type {}", name, shape, elementType);
  p->setName(name);
  params->add(p, name);
  return p;
}

Expr ExpressionGraph::foundParam(
    const ParamName& name, const Shape& shape, Type elementType, bool fixed, bool typeSpecified) {
  return inferenceOnly_ ? found_->find(namespace_, name, shape, elementType, typeSpecified, fixed) : nullptr;
}

Expr ExpressionGraph::param(const std::string& pname,
                            const Shape& shape,
                            const std::shared_ptr<inits::NodeInitializer>& init,
                            bool fixed) {
  return param(pname, shape, init, defaultElementType_, fixed, false);
}

Expr ExpressionGraph::param(const std::string& pname,
                            const Shape& shape,
                            const std::shared_ptr<inits::NodeInitializer>& init,
                            Type elementType) {
  return param(pname, shape, init, elementType, false, true);
}

Expr ExpressionGraph::get(const std::string& name) {
  return findParams(fullName(name), defaultElementType_, false).second;
}

std::shared_ptr<Parameters> ExpressionGraph::params() {
  ABORT_IF(paramsByElementType_.empty(), "No parameter object has been created");
  auto it = paramsByElementType_.find(defaultElementType_);
  ABORT_IF(it == paramsByElementType_.end(), "Parameter object for type {} does not exist", defaultElementType_);
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Model parameters

namespace {

// A different kind or layout keeps the item's type; a float of another width becomes the graph's
// default type.
Type loadedType(Type itemType, Type defaultType) {
  const std::size_t kindBits = 0xff00;
  bool otherKind = (static_cast<std::size_t>(itemType) & kindBits) != (static_cast<std::size_t>(defaultType) & kindBits);
  return otherKind ? itemType : defaultType;
}

// Configuration, not weights.
bool isSpecial(const io::Item& item) { return item.name.compare(0, 8, "special:") == 0; }

}  // namespace

void ExpressionGraph::load(const std::vector<io::Item>& items, bool markReloaded) {
  setReloaded(false);
  for(auto& item : items)
    if(!isSpecial(item))
      param(item.name, item.shape, inits::fromItem(item), loadedType(item.type, defaultElementType_), false, true);
  if(markReloaded)
    setReloaded(true);
}

void ExpressionGraph::load(std::vector<io::Item>&& items, bool markReloaded) {
  setReloaded(false);
  for(auto& item : items) {
    if(isSpecial(item))
      continue;
    const std::string name = item.name;
    const Shape shape = item.shape;
    const Type type = loadedType(item.type, defaultElementType_);
    param(name, shape, inits::fromItem(std::move(item)), type, false, true);
  }
  items.clear();
  if(markReloaded)
    setReloaded(true);
}

void ExpressionGraph::load(const std::string& name, bool markReloaded) {
  LOG(info, "Loading model from {}", name);
  auto items = io::loadItems(name);
  load(items, markReloaded);
}

void ExpressionGraph::mmap(const void* ptr, std::size_t length, bool markReloaded) {
  ABORT_IF(!backend_ || backend_->deviceId().type != DeviceType::cpu || !inferenceOnly_,
           "Memory mapping only supported for CPU inference mode");
  LOG(info, "Memory mapping model at {}", ptr);
  auto items = io::loadItemsMapped(ptr, length);
  load(items, markReloaded);
}

std::shared_ptr<const SharedParameters> ExpressionGraph::shareParameters() {
  ABORT_IF(!inferenceOnly_, "Only the parameters of an inference graph can be shared");
  std::vector<SharedParameters::Entry> entries;
  std::vector<std::shared_ptr<TensorAllocator>> stores;
  for(auto& kv : paramsByElementType_) {
    for(auto& p : *kv.second) {
      auto& value = p->val();
      ABORT_IF(!value || !value->memory() || !value->memory()->data(),
               "Parameter '{}' has no value to share; the graph has not run forward", p->name());
      entries.push_back({p->name(), p->shape(), p->valueType(), value->memory()->data(), value->memory()->size()});
    }
    stores.push_back(kv.second->releaseValues());
  }
  auto shared = std::make_shared<const SharedParameters>(std::move(entries), std::move(stores), reloaded_);
  sharedParameters_.push_back(shared);
  return shared;
}

void ExpressionGraph::useParameters(std::shared_ptr<const SharedParameters> shared) {
  ABORT_IF(!backend_ || !inferenceOnly_, "Shared parameters need an inference graph with a device");
  for(auto& entry : shared->entries()) {
    ABORT_IF(findParams(entry.name, entry.type, false).second, "Parameter '{}' already exists", entry.name);
    auto& params = paramsByElementType_[entry.type];
    if(!params) {
      params = std::make_shared<Parameters>(entry.type);
      params->init(backend_);
    }
    Expr p = add(Expr(new ParamNode(shared_from_this(), entry.shape, nullptr, entry.type, false)));
    p->setName(entry.name);
    params->add(p, entry.name);
    // A record of this graph's own over the shared bytes, which the record never frees.
    p->val() = Tensor(new TensorBase(IntrusivePtr<MemoryBlock>(new MemoryBlock(entry.data, entry.bytes)), entry.shape,
                                     entry.type, backend_));
  }
  sharedParameters_.push_back(shared);
  if(shared->reloaded())
    setReloaded(true);
}

void ExpressionGraph::save(std::vector<io::Item>& ioItems) {
  const std::string prefix = namespace_ + "::";
  for(auto& kv : paramsByElementType_) {
    // The name map is ordered, which gives the items in ascending name order.
    for(auto& entry : kv.second->getMap()) {
      std::string pName = entry.first;
      if(!namespace_.empty() && pName.compare(0, prefix.size(), prefix) == 0)
        pName = pName.substr(prefix.size());

      auto& value = entry.second->val();
      ABORT_IF(!value, "Parameter '{}' has no value to save; the graph has not run forward", entry.first);

      io::Item item;
      // Only the parameter's own bytes, not the padding of its aligned block.
      value->toItem(item, pName);
      if(item.type != Type::float32)
        item.convertTo<float>();
      ioItems.push_back(std::move(item));
    }
  }
}

void ExpressionGraph::save(const std::string& name, const std::string& meta) {
  std::vector<io::Item> ioItems;
  save(ioItems);
  if(!meta.empty())
    io::appendTextItem(meta, "special:model.yml", ioItems);
  io::saveItems(name, ioItems);
}

void ExpressionGraph::copyParams(std::shared_ptr<ExpressionGraph> graph) {
  for(auto p : *graph->params())
    param(p->name(), p->shape(), inits::fromTensor(p->val()), p->valueType(), false, true);
  forward();
}

}  // namespace valtren
