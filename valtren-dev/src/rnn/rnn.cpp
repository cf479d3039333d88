/*
 * Drives a cell over the time axis and stacks such layers. A layer maps its input once for all
 * steps, then slices one time position at a time and threads the state through stepState. The
 * stack feeds each layer's output to the next, with optional residual sums and extra inputs
 * requested by the cells. The states kept by a layer during a run are what lastStates later
 * returns.
 */
#include "rnn/rnn.h"

#include "common/logging.h"
#include "graph/node_initializers.h"

namespace valtren {
namespace rnn {

SingleLayerRNN::SingleLayerRNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : BaseRNN(std::move(graph), std::move(options)) {
  // The constructor argument has been moved from by now, so the options are read through the
  // member.
  direction_ = options_->has("direction") ? options_->get<int>("direction") : 0;
}

std::shared_ptr<Cell> SingleLayerRNN::at(int i) {
  ABORT_IF(i > 0, "SingleRNN only has one cell");
  return cell_;
}

States SingleLayerRNN::apply(Expr input, State state, Expr mask) {
  ABORT_IF(!cell_, "Recurrent layer has no cell");
  last_.clear();
  cell_->clear();
  std::vector<Expr> mapped = cell_->applyInput({input});

  const int dimTime = input->shape()[-3];
  States outputs;
  for(int i = 0; i < dimTime; ++i) {
    // Running backwards over 3 positions visits j = 2, 1, 0. Mapped inputs and mask are cut at the
    // same j, so they stay aligned.
    const int j = direction_ == 1 ? dimTime - 1 - i : i;
    std::vector<Expr> steps;
    steps.reserve(mapped.size());
    for(auto& m : mapped)
      steps.push_back(slice(m, -3, Slice(j, j + 1)));
    Expr stepMask = mask ? slice(mask, -3, Slice(j, j + 1)) : nullptr;
    state = cell_->stepState(steps, state, stepMask);
    outputs.push_back(state);
  }
  // Backward states were collected last position first; reversing puts them back in input order.
  // last_ is taken afterwards, so it holds the state at the final time position in either
  // direction.
  if(direction_ == 1)
    outputs.reverse();
  if(outputs.size() > 0)
    last_.push_back(outputs.back());
  return outputs;
}

Expr SingleLayerRNN::transduce(Expr input, States states, Expr mask) {
  ABORT_IF(states.size() == 0, "Recurrent layer needs an initial state");
  // A single layer uses only the first state and ignores the rest.
  return apply(input, states[0], mask).outputs();
}

Expr SingleLayerRNN::transduce(Expr input, State state, Expr mask) { return apply(input, state, mask).outputs(); }

Expr SingleLayerRNN::transduce(Expr input, Expr mask) {
  ABORT_IF(!cell_, "Recurrent layer has no cell");
  const int dimBatch = input->shape()[-2];
  const int dimState = cell_->getOptions()->get<int>("dimState");
  // One zero constant serves as both output and cell, sized from the batch axis -2 and the cell's
  // dimState.
  Expr start = input->graph()->constant({1, dimBatch, dimState}, inits::fromValue(0.f));
  return transduce(input, State{start, start}, mask);
}

RNN::RNN(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : BaseRNN(std::move(graph), std::move(options)) {
  skip_ = options_->has("skip") ? options_->get<bool>("skip") : false;
  skipFirst_ = options_->has("skipFirst") ? options_->get<bool>("skipFirst") : false;
}

void RNN::push_back(std::shared_ptr<Cell> cell) {
  // The layer is built from the cell's options, so direction is chosen per cell and not by the
  // stack's own options.
  auto layer = std::make_shared<SingleLayerRNN>(graph_, cell->getOptions());
  layer->push_back(cell);
  layers_.push_back(layer);
}

std::shared_ptr<Cell> RNN::at(int i) {
  ABORT_IF(i < 0 || i >= static_cast<int>(layers_.size()), "RNN has no layer {} (it has {})", i, layers_.size());
  return layers_[i]->at(0);
}

States RNN::lastStates() {
  States states;
  for(auto& layer : layers_) {
    States last = layer->lastStates();
    ABORT_IF(last.size() == 0, "RNN states asked for before the network ran");
    states.push_back(last.back());
  }
  return states;
}

template <class StateOf> Expr RNN::run(Expr input, Expr mask, StateOf stateOf) {
  ABORT_IF(layers_.empty(), "0 layers in RNN");
  Expr layerInput = input;
  Expr out;
  for(std::size_t k = 0; k < layers_.size(); ++k) {
    auto& layer = layers_[k];
    // shared_from_this requires the stack itself to be owned by a shared_ptr.
    std::vector<Expr> lazy = layer->at(0)->getLazyInputs(shared_from_this());
    Expr in = layerInput;
    if(!lazy.empty()) {
      // Requested inputs come before the layer input on the last axis, so the cell's dimInput must
      // cover their combined width.
      lazy.push_back(layerInput);
      in = concatenate(lazy, -1);
    }
    out = stateOf(layer, in, k, mask);
    // The residual adds layerInput, not the widened in, so its shape has to suit the output. With
    // three layers and only skip_ set, layers 1 and 2 get the sum and layer 0 does not.
    if(skip_ && (skipFirst_ || k > 0))
      out = out + layerInput;
    layerInput = out;
  }
  return out;
}

Expr RNN::transduce(Expr input, Expr mask) {
  return run(input, mask, [](std::shared_ptr<SingleLayerRNN>& layer, Expr in, std::size_t, Expr m) {
    return layer->transduce(in, m);
  });
}

Expr RNN::transduce(Expr input, State state, Expr mask) {
  return run(input, mask, [&state](std::shared_ptr<SingleLayerRNN>& layer, Expr in, std::size_t, Expr m) {
    return layer->transduce(in, state, m);
  });
}

Expr RNN::transduce(Expr input, States states, Expr mask) {
  // Surplus states are ignored; too few would index past the end in the lambda below.
  ABORT_IF(states.size() < layers_.size(), "RNN of {} layers given {} initial states", layers_.size(), states.size());
  return run(input, mask, [&states](std::shared_ptr<SingleLayerRNN>& layer, Expr in, std::size_t k, Expr m) {
    return layer->transduce(in, states[k], m);
  });
}

}  // namespace rnn
}  // namespace valtren
