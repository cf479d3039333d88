/*
 * Builds a stack of layers from stored factories and runs it. MLPFactory collects layer factories,
 * construct() turns them into an MLP, and the MLP feeds each layer's output to the next. Only the
 * first layer can take several inputs, and shortlist calls go to the last layer alone.
 */
#include "layers/constructors.h"

#include "common/logging.h"

namespace valtren {
namespace mlp {

std::shared_ptr<IUnaryLogitLayer> OutputFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto output = std::make_shared<Output>(graph, options_);
  output->tieTransposed(graph->get(tiedTransposedName_));
  output->setShortlist(shortlist_);
  return output;
}

// ---- multi-layer network ------------------------------------------------------------------------

Expr MLP::apply(const std::vector<Expr>& av) {
  ABORT_IF(layers_.empty(), "MLP has no layers");
  Expr output = av.size() == 1 ? layers_[0]->apply(av[0]) : layers_[0]->apply(av);
  for(std::size_t i = 1; i < layers_.size(); ++i)
    output = layers_[i]->apply(output);
  return output;
}

Logits MLP::applyAsLogits(const std::vector<Expr>& av) {
  ABORT_IF(layers_.empty(), "MLP has no layers");
  auto lastLayer = std::dynamic_pointer_cast<IUnaryLogitLayer>(layers_.back());
  ABORT_IF(!lastLayer, "MLP::applyAsLogits() was called on an MLP whose last layer is not an IUnaryLogitLayer");
  // With a single layer the last is also the first, so it gets the inputs directly; otherwise the
  // layers before it run through apply().
  if(layers_.size() == 1)
    return av.size() == 1 ? lastLayer->applyAsLogits(av[0]) : lastLayer->applyAsLogits(av);

  Expr output = av.size() == 1 ? layers_[0]->apply(av[0]) : layers_[0]->apply(av);
  for(std::size_t i = 1; i + 1 < layers_.size(); ++i)
    output = layers_[i]->apply(output);
  return lastLayer->applyAsLogits(output);
}

void MLP::setShortlist(std::shared_ptr<data::Shortlist> shortlist) {
  ABORT_IF(layers_.empty(), "MLP has no layers");
  auto layer = std::dynamic_pointer_cast<IHasShortList>(layers_.back());
  ABORT_IF(!layer, "setShortlist() called on an MLP with an output layer that does not support short lists");
  layer->setShortlist(shortlist);
}

// Unlike in setShortlist(), an empty network or a last layer without shortlist support is no
// error.
void MLP::clear() {
  if(layers_.empty())
    return;
  if(auto layer = std::dynamic_pointer_cast<IHasShortList>(layers_.back()))
    layer->clear();
}

// ---- network factory ----------------------------------------------------------------------------

std::shared_ptr<MLP> MLPFactory::construct(std::shared_ptr<ExpressionGraph> graph) {
  auto mlp = std::make_shared<MLP>(graph, options_);
  for(auto& lf : layers_) {
    // Options the layer already has win, and the merge stays in the factory's option set after
    // construction.
    lf->mergeOpts(options_);
    mlp->push_back(lf->construct(graph));
  }
  return mlp;
}

// The result is a copy with its own layer list: after f.push_back(a).push_back(b), f holds only a,
// the returned factory both.
Accumulator<MLPFactory> MLPFactory::push_back(const Accumulator<DenseFactory>& lf) {
  layers_.push_back(std::make_shared<Accumulator<DenseFactory>>(lf));
  return Accumulator<MLPFactory>(*this);
}

Accumulator<MLPFactory> MLPFactory::push_back(const Accumulator<OutputFactory>& lf) {
  layers_.push_back(std::make_shared<AsLayerFactory<OutputFactory>>(lf));
  return Accumulator<MLPFactory>(*this);
}

}  // namespace mlp
}  // namespace valtren
