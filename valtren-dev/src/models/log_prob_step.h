#pragma once

// Turns a decoder step's raw scores into log-probabilities: plain log-softmax, or log-softmax
// after Gumbel noise on the first factor group, which makes the search's arg-max a sample.

#include "models/states.h"

#include <memory>

namespace valtren {
namespace models {

class ILogProbStep {
public:
  virtual ~ILogProbStep() {}
  virtual std::shared_ptr<DecoderState> normalizeLogits(std::shared_ptr<DecoderState> state) = 0;
};

class LogSoftmaxStep : public ILogProbStep {
public:
  std::shared_ptr<DecoderState> normalizeLogits(std::shared_ptr<DecoderState> state) override;
};

class GumbelSoftmaxStep : public ILogProbStep {
public:
  std::shared_ptr<DecoderState> normalizeLogits(std::shared_ptr<DecoderState> state) override;
};

}  // namespace models
}  // namespace valtren
