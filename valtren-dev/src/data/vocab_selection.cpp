/*
 * Picks the vocabulary class for a path and lets the Vocab handle do so lazily. Both load
 * functions fill vImpl_ only while it is null and then forward to it, so whichever runs first
 * settles the class for the handle's lifetime.
 */
#include "common/options.h"
#include "data/default_vocab.h"
#include "data/factored_vocab.h"
#include "data/sentencepiece_vocab.h"
#include "data/vocab_base.h"

namespace valtren {

std::shared_ptr<IVocab> createVocabForPath(const std::string& vocabPath,
                                           std::shared_ptr<Options> options,
                                           std::size_t batchIndex) {
  // The file suffix decides before the input type: a SentencePiece or factored file is never a
  // class vocabulary.
  if(auto vocab = createSentencePieceVocabForPath(vocabPath, options, batchIndex))
    return vocab;
  if(auto vocab = FactoredVocab::sharedInstanceForPath(vocabPath))
    return vocab;

  std::vector<std::string> inputTypes;
  if(options && options->has("input-types"))
    inputTypes = options->get<std::vector<std::string>>("input-types");
  // An index past the list counts as "sequence". The conditional yields a temporary string, which
  // the const reference keeps alive to the end of the function.
  const std::string& type = batchIndex < inputTypes.size() ? inputTypes[batchIndex] : std::string("sequence");
  if(type == "class")
    return std::make_shared<ClassVocab>();
  return std::make_shared<DefaultVocab>();
}

std::size_t Vocab::load(const std::string& path) {
  if(!vImpl_)
    vImpl_ = createVocabForPath(path, options_, batchIndex_);
  return vImpl_->load(path, /*maxSize=*/0);
}

std::size_t Vocab::loadFromSerialized(std::string_view serialized) {
  // Memory carries no file name, so a fixed one with the ".spm" suffix steers the choice.
  if(!vImpl_)
    vImpl_ = createSentencePieceVocabForPath("vocab.spm", options_, batchIndex_);
  return vImpl_->loadFromSerialized(serialized);
}

}  // namespace valtren
