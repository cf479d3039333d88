#pragma once

// Builds the decoder's attention over one encoder state inside a stacked cell.

#include "rnn/attention.h"
#include "rnn/constructors.h"

namespace valtren {
namespace rnn {

class AttentionFactory : public InputFactory {
protected:
  std::shared_ptr<EncoderState> state_;

public:
  using InputFactory::InputFactory;
  AttentionFactory() : InputFactory() {}
  AttentionFactory(const AttentionFactory& other) : InputFactory(other), state_(other.state_) {}

  std::shared_ptr<CellInput> construct(std::shared_ptr<ExpressionGraph> graph) override;

  Accumulator<AttentionFactory> bindEncoderState(std::shared_ptr<EncoderState> state) {
    state_ = std::move(state);
    return Accumulator<AttentionFactory>(*this);
  }
};

}  // namespace rnn
}  // namespace valtren
