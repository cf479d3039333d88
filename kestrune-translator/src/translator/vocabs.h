#pragma once

// The vocabularies of one translation model: one per source stream and the target's. Slots that
// name the same file, or the same buffer object, share one vocabulary.

#include "aligned_vector.h"

#include "data/vocab_base.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace valtren {

class Options;

namespace kestrune {

class Vocabs {
public:
  Vocabs(std::vector<std::shared_ptr<Vocab>> sources, std::shared_ptr<Vocab> target)
      : sources_(std::move(sources)), target_(std::move(target)) {}
  // From the files of "vocabs" when `buffers` is empty, else from the buffers, which always hold
  // SentencePiece models. The last entry is the target's.
  Vocabs(std::shared_ptr<Options> options, std::vector<std::shared_ptr<AlignedVector>>&& buffers);

  const std::vector<std::shared_ptr<Vocab>>& sources() const { return sources_; }
  const std::shared_ptr<Vocab>& target() const { return target_; }

private:
  void load(const std::vector<std::string>& paths);
  void load(const std::vector<std::shared_ptr<AlignedVector>>& buffers);
  void assign(std::vector<std::shared_ptr<Vocab>>&& all);

  std::vector<std::shared_ptr<Vocab>> sources_;
  std::shared_ptr<Vocab> target_;
  std::shared_ptr<Options> options_;
};

}  // namespace kestrune
}  // namespace valtren
