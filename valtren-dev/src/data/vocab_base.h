#pragma once

// The interface every vocabulary implements (text <-> token ids), and the handle through which
// the rest of the engine holds a vocabulary of one stream.

#include "data/word.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace valtren {

class Options;

// Default token strings; each translation unit keeps its own copy on purpose (they are tiny).
static const std::string DEFAULT_EOS_STR = "</s>";
static const std::string DEFAULT_UNK_STR = "<unk>";
static const std::string ALT_EOS_STR = "eos";
static const std::string ALT_UNK_STR = "UNK";

// Byte ranges are views into the text that was encoded or the text a decode filled.
typedef std::vector<std::string_view> ByteRanges;

class IVocab {
public:
  virtual std::size_t load(const std::string& path, std::size_t maxSize = 0) = 0;
  virtual std::size_t loadFromSerialized(std::string_view serialized);

  virtual void create(const std::string& vocabPath,
                      const std::vector<std::string>& trainPaths,
                      std::size_t maxSize = 0)
      = 0;

  virtual const std::string& canonicalSuffix() const = 0;
  virtual const std::vector<std::string>& suffixes() const = 0;

  virtual const std::string& operator[](Word id) const = 0;
  virtual Word lookupWord(const std::string& word) const = 0;

  virtual Words encode(const std::string& line, bool addEOS = true, bool inference = false) const = 0;
  virtual Words encodeWithByteRanges(std::string_view line,
                                     ByteRanges& byteRanges,
                                     bool addEOS,
                                     bool inference) const;
  virtual void decodeWithByteRanges(const Words& sentence,
                                    std::string& text,
                                    ByteRanges& byteRanges,
                                    bool ignoreEOS) const;
  virtual std::string decode(const Words& sentence, bool ignoreEOS = true) const = 0;
  virtual std::string surfaceForm(const Words& sentence) const = 0;

  virtual std::size_t size() const = 0;
  virtual std::string type() const = 0;

  virtual Word getEosId() const = 0;
  virtual Word getUnkId() const = 0;

  virtual std::string toUpperCase(const std::string& text) const { return text; }
  virtual std::string toTitleCase(const std::string& text) const { return text; }

  virtual void mapToLemmaUnits(Word* /*ids*/, std::size_t /*count*/) const {}

  virtual void createFake() = 0;

  virtual Word randomWord() const;

  virtual ~IVocab() = default;
};

// A vocabulary of one corpus stream; the implementation is chosen when the first file is loaded.
class Vocab {
  std::shared_ptr<IVocab> vImpl_;
  std::shared_ptr<Options> options_;
  std::size_t batchIndex_;

public:
  Vocab(std::shared_ptr<Options> options, std::size_t batchIndex)
      : options_(std::move(options)), batchIndex_(batchIndex) {}
  // A handle over an implementation made elsewhere (a vocabulary built in memory).
  Vocab(std::shared_ptr<Options> options, std::size_t batchIndex, std::shared_ptr<IVocab> impl)
      : vImpl_(std::move(impl)), options_(std::move(options)), batchIndex_(batchIndex) {}

  const std::shared_ptr<IVocab>& impl() const { return vImpl_; }

  // The first load chooses the implementation (createVocabForPath); later loads reuse it.
  std::size_t load(const std::string& path);
  // From memory only SentencePiece models can be loaded: the first such load picks that class.
  std::size_t loadFromSerialized(std::string_view serialized);
  const std::shared_ptr<Options>& options() const { return options_; }
  std::size_t batchIndex() const { return batchIndex_; }

  const std::string& operator[](Word id) const { return (*vImpl_)[id]; }
  Word lookupWord(const std::string& word) const { return vImpl_->lookupWord(word); }
  std::size_t size() const { return vImpl_->size(); }
  Word getEosId() const { return vImpl_->getEosId(); }
  Word getUnkId() const { return vImpl_->getUnkId(); }

  Words encodeWithByteRanges(std::string_view line, ByteRanges& byteRanges) const {
    return vImpl_->encodeWithByteRanges(line, byteRanges, /*addEOS=*/false, /*inference=*/true);
  }
  void decodeWithByteRanges(const Words& sentence, std::string& text, ByteRanges& byteRanges) const {
    vImpl_->decodeWithByteRanges(sentence, text, byteRanges, /*ignoreEOS=*/false);
  }
};

// The implementation for a vocabulary file: SentencePiece for ".spm", the shared factored
// vocabulary for ".fsv" and ".fm", else a class vocabulary when the stream's "input-types" entry
// is "class", else a word list. Never null.
std::shared_ptr<IVocab> createVocabForPath(const std::string& vocabPath,
                                           std::shared_ptr<Options> options,
                                           std::size_t batchIndex);

}  // namespace valtren
