#pragma once

// Recurrent networks described as option-carrying factories and built in one call:
//
//   auto rnn = Accumulator<RNNFactory>("type", "ssru")("prefix", "decoder_l1_rnn")
//                  ("dimInput", 512)("dimState", 512)
//                  .push_back(Accumulator<CellFactory>())
//                  .construct(graph);
//
// Options of an outer factory are merged into the ones it holds without overwriting, except
// "dimInput" and "direction", which the outer factory decides.

#include "layers/constructors.h"
#include "rnn/rnn.h"
#include "rnn/types.h"

#include <memory>
#include <vector>

namespace valtren {
namespace rnn {

class CellFactory : public Factory {
protected:
  std::vector<LazyInput> inputs_;

public:
  using Factory::Factory;
  CellFactory() : Factory() {}
  CellFactory(const CellFactory& other) : Factory(other), inputs_(other.inputs_) {}
  CellFactory& operator=(const CellFactory&) = default;

  virtual std::shared_ptr<Cell> construct(std::shared_ptr<ExpressionGraph> graph);

  virtual void addLazyInput(Expr x) {
    inputs_.push_back([x](std::shared_ptr<RNN>) { return x; });
  }
  virtual void addLazyInput(LazyInput func) { inputs_.push_back(std::move(func)); }
};

class InputFactory : public Factory {
public:
  using Factory::Factory;
  InputFactory() : Factory() {}
  virtual std::shared_ptr<CellInput> construct(std::shared_ptr<ExpressionGraph> graph) = 0;
};

class StackedCellFactory : public CellFactory {
protected:
  std::vector<std::shared_ptr<Factory>> stackableFactories_;

public:
  using CellFactory::CellFactory;
  StackedCellFactory() : CellFactory() {}
  StackedCellFactory(const StackedCellFactory& other)
      : CellFactory(other), stackableFactories_(other.stackableFactories_) {}
  StackedCellFactory& operator=(const StackedCellFactory&) = default;

  std::shared_ptr<Cell> construct(std::shared_ptr<ExpressionGraph> graph) override;

  // A cell factory or an input factory, appended as a shared copy.
  template <class F> Accumulator<StackedCellFactory> push_back(const Accumulator<F>& f) {
    stackableFactories_.push_back(std::make_shared<F>(f));
    return Accumulator<StackedCellFactory>(*this);
  }
};

class RNNFactory : public Factory {
protected:
  std::vector<std::shared_ptr<CellFactory>> layerFactories_;

public:
  using Factory::Factory;
  RNNFactory() : Factory() {}
  RNNFactory(const RNNFactory& other) : Factory(other), layerFactories_(other.layerFactories_) {}
  RNNFactory& operator=(const RNNFactory&) = default;
  virtual ~RNNFactory() {}

  std::shared_ptr<RNN> construct(std::shared_ptr<ExpressionGraph> graph);

  // A plain or stacked cell factory as the next layer, appended as a shared copy.
  template <class F> Accumulator<RNNFactory> push_back(const Accumulator<F>& f) {
    layerFactories_.push_back(std::make_shared<F>(f));
    return Accumulator<RNNFactory>(*this);
  }
};

}  // namespace rnn
}  // namespace valtren
