#pragma once

// Layers described before they are built: a factory is an option set with a type, filled by
// chained key/value calls, passed around by value and finally constructed for a graph. Copies of
// a factory share one option set.
//
//   Accumulator<mlp::MLPFactory>()
//       .push_back(Accumulator<mlp::DenseFactory>("prefix", "ff_l1")("dim", 512)("activation", 1))
//       .push_back(Accumulator<mlp::OutputFactory>("prefix", "ff_l2")("dim", vocabSize))
//       .construct(graph);

#include "common/options.h"
#include "data/shortlist.h"
#include "graph/expression_graph.h"
#include "layers/generic.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace valtren {

class Factory : public std::enable_shared_from_this<Factory> {
protected:
  std::shared_ptr<Options> options_;

public:
  Factory() : options_(std::make_shared<Options>()) {}
  // Merged in, not shared.
  explicit Factory(std::shared_ptr<Options> options) : Factory() { mergeOpts(options); }
  template <typename T, typename... Args>
  Factory(const std::string& key, T value, Args&&... moreArgs) : Factory() {
    setOpts(key, value, std::forward<Args>(moreArgs)...);
  }
  // Shares the option set; the self reference is never copied.
  Factory(const Factory& other) : std::enable_shared_from_this<Factory>(), options_(other.options_) {}
  Factory& operator=(const Factory&) = default;
  virtual ~Factory() {}

  std::shared_ptr<Options> getOptions() { return options_; }

  // Keys already set keep their values.
  void mergeOpts(std::shared_ptr<Options> options) { options_->merge(options); }

  template <typename T> void setOpt(const std::string& key, T value) { options_->set(key, value); }
  template <typename T, typename... Args> void setOpts(const std::string& key, T value, Args&&... moreArgs) {
    options_->set(key, value, std::forward<Args>(moreArgs)...);
  }

  template <typename T> T opt(const std::string& key) { return options_->get<T>(key); }
  template <typename T> T opt(const std::string& key, T defaultValue) {
    return options_->get<T>(key, defaultValue);
  }

  // This factory as a T, null when it is none; only for a factory held by a shared pointer.
  template <class T> std::shared_ptr<T> as() { return std::dynamic_pointer_cast<T>(shared_from_this()); }
  template <class T> bool is() { return as<T>() != nullptr; }
};

// A factory F with the chaining option call: factory("prefix", name)("dim", 512).
template <class F> class Accumulator : public F {
public:
  Accumulator() : F() {}
  Accumulator(const F& f) : F(f) {}
  template <typename T, typename... Args>
  Accumulator(const std::string& key, T value, Args&&... moreArgs) : F(key, value, std::forward<Args>(moreArgs)...) {}
  Accumulator(const Accumulator& other) : F(other) {}
  Accumulator& operator=(const Accumulator&) = default;

  // Sets on the shared option set and returns this same accumulator.
  template <typename T> Accumulator& operator()(const std::string& key, T value) {
    F::setOpt(key, value);
    return *this;
  }
  // Keys already set keep their values.
  Accumulator& merge(std::shared_ptr<Options> options) {
    F::mergeOpts(options);
    return *this;
  }
};

// A factory whose construct makes a BaseType from the graph and the factory's options.
template <class BaseType> class ConstructingFactory : public Factory {
public:
  using Factory::Factory;
  ConstructingFactory() : Factory() {}

  std::shared_ptr<BaseType> construct(std::shared_ptr<ExpressionGraph> graph) {
    return std::make_shared<BaseType>(graph, options_);
  }
};

namespace mlp {

// ---- layer factories ----------------------------------------------------------------------------

class LayerFactory : public Factory {
public:
  using Factory::Factory;
  LayerFactory() : Factory() {}
  virtual std::shared_ptr<IUnaryLayer> construct(std::shared_ptr<ExpressionGraph> graph) = 0;
};

class DenseFactory : public LayerFactory {
public:
  using LayerFactory::LayerFactory;
  DenseFactory() : LayerFactory() {}
  // The layer shares the factory's option set.
  std::shared_ptr<IUnaryLayer> construct(std::shared_ptr<ExpressionGraph> graph) override {
    return std::make_shared<Dense>(graph, options_);
  }
};

class LogitLayerFactory : public Factory {
public:
  using Factory::Factory;
  LogitLayerFactory() : Factory() {}
  virtual std::shared_ptr<IUnaryLogitLayer> construct(std::shared_ptr<ExpressionGraph> graph) = 0;
};

class OutputFactory : public LogitLayerFactory {
protected:
  std::string tiedTransposedName_;
  std::shared_ptr<data::Shortlist> shortlist_;

public:
  using LogitLayerFactory::LogitLayerFactory;
  OutputFactory() : LogitLayerFactory() {}

  // The graph's parameter of that name becomes the projection; a name the graph does not hold
  // leaves the layer untied.
  Accumulator<OutputFactory> tieTransposed(const std::string& tied) {
    tiedTransposedName_ = tied;
    return Accumulator<OutputFactory>(*this);
  }

  void setShortlist(std::shared_ptr<data::Shortlist> shortlist) { shortlist_ = shortlist; }

  std::shared_ptr<IUnaryLogitLayer> construct(std::shared_ptr<ExpressionGraph> graph) override;
};

// ---- multi-layer network ------------------------------------------------------------------------

// A stack of unary layers applied in order; the last one may produce Logits.
class MLP : public IUnaryLogitLayer, public IHasShortList {
protected:
  std::shared_ptr<ExpressionGraph> graph_;
  std::shared_ptr<Options> options_;
  std::vector<std::shared_ptr<IUnaryLayer>> layers_;

public:
  MLP(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : graph_(std::move(graph)), options_(std::move(options)) {}

  void push_back(std::shared_ptr<IUnaryLayer> layer) { layers_.push_back(std::move(layer)); }
  std::size_t size() const { return layers_.size(); }

  Expr apply(const std::vector<Expr>& av) override;
  Expr apply(Expr e) override { return apply(std::vector<Expr>{e}); }
  Logits applyAsLogits(const std::vector<Expr>& av) override;
  Logits applyAsLogits(Expr e) override { return applyAsLogits(std::vector<Expr>{e}); }

  void setShortlist(std::shared_ptr<data::Shortlist> shortlist) override;
  void clear() override;
};

class MLPFactory : public Factory {
private:
  std::vector<std::shared_ptr<LayerFactory>> layers_;

public:
  // Turns an output-layer factory into a layer factory of the network.
  template <class WrappedFactory> class AsLayerFactory : public LayerFactory {
    WrappedFactory us;

  public:
    AsLayerFactory(const WrappedFactory& wrapped) : us(wrapped) {}
    AsLayerFactory(const AsLayerFactory& other) : LayerFactory(other), us(other.us) {}
    AsLayerFactory& operator=(const AsLayerFactory&) = default;

    // Options merged into the adapter stay with the adapter; the wrapped factory builds from its
    // own.
    std::shared_ptr<IUnaryLayer> construct(std::shared_ptr<ExpressionGraph> graph) override {
      auto p = std::static_pointer_cast<IUnaryLayer>(us.construct(graph));
      ABORT_IF(!p, "Attempted to cast a Factory to LayerFactory that isn't one");
      return p;
    }
  };

  using Factory::Factory;
  MLPFactory() : Factory() {}

  std::shared_ptr<MLP> construct(std::shared_ptr<ExpressionGraph> graph);

  Accumulator<MLPFactory> push_back(const Accumulator<DenseFactory>& lf);
  Accumulator<MLPFactory> push_back(const Accumulator<OutputFactory>& lf);

  const std::vector<std::shared_ptr<LayerFactory>>& layerFactories() const { return layers_; }
};

}  // namespace mlp
}  // namespace valtren
