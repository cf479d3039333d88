#pragma once

// A shortlist generator over translation tables held in memory, one per source word id.

#include "data/shortlist.h"
#include "data/vocab_base.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace data {

class LexicalShortlistGenerator : public ShortlistGenerator {
public:
  typedef std::map<std::uint32_t, float> Table;  // target word id -> probability

  // One table per source vocabulary id; every target id below the target vocabulary size.
  LexicalShortlistGenerator(std::shared_ptr<const IVocab> srcVocab,
                            std::shared_ptr<const IVocab> trgVocab,
                            std::size_t srcIdx,
                            bool shared,
                            std::uint64_t firstNum,
                            std::vector<Table> tables);

  std::shared_ptr<Shortlist> makeShortlist(std::shared_ptr<CorpusBatch> batch) const override;
  std::shared_ptr<Shortlist> makeShortlist(const Words& sourceWords) const;

  // Writes prefix.top (the always-kept words) and prefix.dic (source word, tab, target word).
  void dump(const std::string& prefix) const override;

private:
  std::shared_ptr<const IVocab> srcVocab_;
  std::shared_ptr<const IVocab> trgVocab_;
  std::size_t srcIdx_;
  bool shared_;
  std::uint64_t firstNum_;
  std::vector<Table> tables_;
};

}  // namespace data
}  // namespace valtren
