#pragma once

// A corpus batch for BERT-style models: sentence-type indices counted by separators and, for
// pre-training, masked-language-model positions and the words that stood there.

#include "data/corpus_base.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace valtren {
namespace data {

class BertBatch : public CorpusBatch {
  std::vector<int> maskedPositions_;
  Words maskedWords_;
  std::vector<int> sentenceIndices_;

  std::string maskSymbol_;
  std::string sepSymbol_;
  std::string clsSymbol_;

  std::unique_ptr<std::uniform_int_distribution<std::uint32_t>> randomWord_;
  std::unique_ptr<std::uniform_real_distribution<float>> randomPercent_;

  struct WordHash {
    std::size_t operator()(Word w) const { return std::hash<std::uint32_t>()(w.toWordIndex()); }
  };
  std::unordered_set<Word, WordHash> dontMask_;

public:
  // Pre-training: masks ceil(candidates x fraction) tokens of the first stream, never more than
  // there are candidates. The engine is the caller's, so successive batches get new masks.
  BertBatch(const CorpusBatch& batch,
            std::mt19937& engine,
            float maskFraction,
            const std::string& maskSymbol,
            const std::string& sepSymbol,
            const std::string& clsSymbol,
            int dimTypeVocab);

  // Inference and fine-tuning: sentence indices only.
  BertBatch(const CorpusBatch& batch, const std::string& sepSymbol, const std::string& clsSymbol, int dimTypeVocab);

  std::vector<int>& maskedPositions() { return maskedPositions_; }
  Words& maskedWords() { return maskedWords_; }
  std::vector<int>& sentenceIndices() { return sentenceIndices_; }

  Word chooseMaskedWord(Word word, Word maskWord, std::mt19937& engine);
  void annotateSentenceIndices(int dimTypeVocab);
};

std::shared_ptr<BertBatch> createBertBatch(const CorpusBatch& batch,
                                           const std::string& sepSymbol,
                                           const std::string& clsSymbol,
                                           int dimTypeVocab);

}  // namespace data
}  // namespace valtren
