/*
 * Sets the contract between an encoder's states and what is computed from them. Both bases read
 * their prefix, inference flag and stream index from the options once, at construction, so later
 * option changes do not reach them. Derived classes build the graph in apply() and drop what they
 * hold in clear().
 */
#pragma once

// The heads an encoder-classifier model runs over its encoder states, and the poolers an
// encoder-pooler model turns them into sentence vectors or similarities with.

#include "layers/generic.h"
#include "models/states.h"

#include <memory>
#include <string>
#include <vector>

namespace valtren {

class ClassifierBase : public LayerBase {
protected:
  std::string prefix_;
  // Defaults to false here but to true in PoolerBase, so a training pooler must be given the
  // option explicitly.
  bool inference_;
  std::size_t batchIndex_;  // the stream whose words are this head's labels

public:
  ClassifierBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : LayerBase(graph, options),
        prefix_(options->get<std::string>("prefix", "classifier")),
        inference_(options->get<bool>("inference", false)),
        batchIndex_(options->get<std::size_t>("index", 1)) {}
  virtual ~ClassifierBase() {}
  const std::string& prefix() const { return prefix_; }
  std::size_t batchIndex() const { return batchIndex_; }

  // Yields one state for this head; the classifier cost reads scores and target words from such
  // states.
  virtual std::shared_ptr<ClassifierState> apply(std::shared_ptr<ExpressionGraph> graph,
                                                 std::shared_ptr<data::CorpusBatch> batch,
                                                 const std::vector<std::shared_ptr<EncoderState>>& encoderStates)
      = 0;
  virtual void clear() = 0;
};

class PoolerBase : public LayerBase {
protected:
  std::string prefix_;
  bool inference_;
  std::size_t batchIndex_;

public:
  PoolerBase(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : LayerBase(graph, options),
        prefix_(options->get<std::string>("prefix", "pooler")),
        inference_(options->get<bool>("inference", true)),
        batchIndex_(options->get<std::size_t>("index", 1)) {}
  virtual ~PoolerBase() {}

  // Returns bare expressions, not a state; the ranking cost expects three of them, the first being
  // the one to rank highest.
  virtual std::vector<Expr> apply(std::shared_ptr<ExpressionGraph> graph,
                                  std::shared_ptr<data::CorpusBatch> batch,
                                  const std::vector<std::shared_ptr<EncoderState>>& encoderStates)
      = 0;
  virtual void clear() = 0;
};

}  // namespace valtren
