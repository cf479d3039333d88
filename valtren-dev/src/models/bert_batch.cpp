/*
 * Copies a corpus batch and adds what BERT-style models read beside the words. The pre-training
 * constructor draws masked positions from the first stream, keeps the words that stood there and
 * overwrites them in the batch, then numbers the segments; the other constructor only numbers
 * them. Words are stored time-major, so position i of sentence k is at i * batch size + k.
 */
#include "models/bert_batch.h"

#include "common/logging.h"
#include "data/vocab_base.h"

#include <algorithm>
#include <cmath>

namespace valtren {
namespace data {

namespace {

const Vocab& firstVocab(const CorpusBatch& batch) {
  ABORT_IF(batch.streamCount() == 0 || !batch.front(), "A BERT batch needs at least one input stream");
  ABORT_IF(!batch.front()->vocab(), "A BERT batch needs the vocabulary of its first stream");
  return *batch.front()->vocab();
}

}  // namespace

BertBatch::BertBatch(const CorpusBatch& batch,
                     std::mt19937& engine,
                     float maskFraction,
                     const std::string& maskSymbol,
                     const std::string& sepSymbol,
                     const std::string& clsSymbol,
                     int dimTypeVocab)
    : CorpusBatch(batch), maskSymbol_(maskSymbol), sepSymbol_(sepSymbol), clsSymbol_(clsSymbol) {
  const Vocab& vocab = firstVocab(batch);
  // The distribution below includes both ends, so its upper bound is size - 1, which would wrap
  // round on an empty vocabulary.
  ABORT_IF(vocab.size() == 0, "A BERT batch needs a vocabulary with words");
  randomWord_ = std::make_unique<std::uniform_int_distribution<std::uint32_t>>(
      0, static_cast<std::uint32_t>(vocab.size() - 1));
  randomPercent_ = std::make_unique<std::uniform_real_distribution<float>>(0.f, 1.f);

  Word maskWord = vocab.lookupWord(maskSymbol_);
  Word clsWord = vocab.lookupWord(clsSymbol_);
  Word sepWord = vocab.lookupWord(sepSymbol_);
  // A lookup that gives the unknown-word id counts as a missing symbol.
  ABORT_IF(maskWord == vocab.getUnkId(), "BERT masking symbol {} not found in vocabulary", maskSymbol_);
  ABORT_IF(sepWord == vocab.getUnkId(), "BERT separator symbol {} not found in vocabulary", sepSymbol_);
  ABORT_IF(clsWord == vocab.getUnkId(), "BERT class symbol {} not found in vocabulary", clsSymbol_);
  dontMask_ = {clsWord, sepWord, vocab.getEosId()};

  // A reference, so the masks are written into the batch's own words.
  Words& words = front()->indices();
  std::vector<int> candidates;
  for(std::size_t i = 0; i < words.size(); ++i)
    if(dontMask_.count(words[i]) == 0)
      candidates.push_back(static_cast<int>(i));
  // Shuffling and then cutting the list draws positions without repeats; they stay in shuffled
  // order, not ascending.
  std::shuffle(candidates.begin(), candidates.end(), engine);

  // Counted in single precision: 0.15 of 100 candidates is 16. A fraction above 1 masks every
  // candidate once; filling up with position 0 would record and overwrite the class token.
  float wanted = std::ceil(static_cast<float>(candidates.size()) * maskFraction);
  // Zero or less is handled before the cast to an unsigned size. With 7 candidates and 0.15, 1.05
  // rounds up to 2.
  std::size_t count = wanted <= 0.f ? 0 : std::min(candidates.size(), static_cast<std::size_t>(wanted));
  candidates.resize(count);

  for(int p : candidates) {
    maskedPositions_.push_back(p);
    // The label must be saved before the next statement overwrites it.
    maskedWords_.push_back(words[p]);
    words[p] = chooseMaskedWord(words[p], maskWord, engine);
  }
  // Masking first does no harm: separators are never candidates and never drawn as replacements,
  // so the segments stay the same.
  annotateSentenceIndices(dimTypeVocab);
}

BertBatch::BertBatch(const CorpusBatch& batch,
                     const std::string& sepSymbol,
                     const std::string& clsSymbol,
                     int dimTypeVocab)
    : CorpusBatch(batch), maskSymbol_("dummy"), sepSymbol_(sepSymbol), clsSymbol_(clsSymbol) {
  annotateSentenceIndices(dimTypeVocab);
}

Word BertBatch::chooseMaskedWord(Word word, Word maskWord, std::mt19937& engine) {
  float r = (*randomPercent_)(engine);
  // About a tenth of the chosen words stay, a tenth become random and the rest become the mask;
  // kept words are still recorded as labels.
  if(r < 0.1f)
    return word;
  if(r < 0.2f) {
    Word random = Word::fromWordIndex((*randomWord_)(engine));
    // A random class, separator or end symbol would alter the sentence structure, so the mask
    // takes its place.
    return dontMask_.count(random) ? maskWord : random;
  }
  return maskWord;
}

void BertBatch::annotateSentenceIndices(int dimTypeVocab) {
  const Vocab& vocab = firstVocab(*this);
  Word sepWord = vocab.lookupWord(sepSymbol_);
  ABORT_IF(sepWord == vocab.getUnkId(), "BERT separator symbol {} not found in vocabulary", sepSymbol_);

  const Words& words = front()->indices();
  sentenceIndices_.assign(words.size(), 0);
  std::size_t dimBatch = front()->size();
  std::size_t dimWidth = front()->width();
  std::vector<int> current(dimBatch, 0);
  for(std::size_t i = 0; i < dimWidth; ++i)
    for(std::size_t k = 0; k < dimBatch; ++k) {
      std::size_t j = i * dimBatch + k;
      if(j >= words.size())
        continue;
      // Assigned before counting, so a separator belongs to the segment it ends: [CLS] a [SEP] b
      // [SEP] with two types gives 0 0 0 1 1.
      sentenceIndices_[j] = current[k];
      // A separator closes its segment; no index reaches the type vocabulary's size.
      if(words[j] == sepWord && current[k] < dimTypeVocab - 1)
        ++current[k];
    }
}

std::shared_ptr<BertBatch> createBertBatch(const CorpusBatch& batch,
                                           const std::string& sepSymbol,
                                           const std::string& clsSymbol,
                                           int dimTypeVocab) {
  return std::make_shared<BertBatch>(batch, sepSymbol, clsSymbol, dimTypeVocab);
}

}  // namespace data
}  // namespace valtren
