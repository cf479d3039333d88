#pragma once

// The vocabularies of one translation model: one per source stream and the target's.

#include "data/vocab_base.h"

#include <memory>
#include <utility>
#include <vector>

namespace valtren {
namespace kestrune {

class Vocabs {
public:
  Vocabs(std::vector<std::shared_ptr<Vocab>> sources, std::shared_ptr<Vocab> target)
      : sources_(std::move(sources)), target_(std::move(target)) {}

  const std::vector<std::shared_ptr<Vocab>>& sources() const { return sources_; }
  const std::shared_ptr<Vocab>& target() const { return target_; }

private:
  std::vector<std::shared_ptr<Vocab>> sources_;
  std::shared_ptr<Vocab> target_;
};

}  // namespace kestrune
}  // namespace valtren
