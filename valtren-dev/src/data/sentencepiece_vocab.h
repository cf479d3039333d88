#pragma once

// Subword vocabulary over a SentencePiece model. The only vocabulary that loads from memory and
// reports the byte range of every token, which the translation service needs to map tokens back
// to its texts. Encoding and decoding only read the model, so one object serves many threads;
// sampled encoding and training draw from the object's generator and belong to one thread.

#include "data/vocab_base.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace valtren {

namespace io {
class TemporaryFile;
}

class SentencePieceVocab : public IVocab {
public:
  SentencePieceVocab(std::shared_ptr<Options> options, std::size_t batchIndex);
  ~SentencePieceVocab() override;

  std::size_t load(const std::string& path, std::size_t maxSize = 0) override;
  std::size_t loadFromSerialized(std::string_view serialized) override;
  void create(const std::string& vocabPath, const std::vector<std::string>& trainPaths, std::size_t maxSize = 0) override;

  const std::string& canonicalSuffix() const override { return suffixes_[0]; }
  const std::vector<std::string>& suffixes() const override { return suffixes_; }

  const std::string& operator[](Word id) const override;
  Word lookupWord(const std::string& word) const override;

  Words encode(const std::string& line, bool addEOS = true, bool inference = false) const override;
  Words encodeWithByteRanges(std::string_view line, ByteRanges& byteRanges, bool addEOS, bool inference) const override;
  void decodeWithByteRanges(const Words& sentence, std::string& text, ByteRanges& byteRanges, bool ignoreEOS) const override;
  std::string decode(const Words& sentence, bool ignoreEOS = true) const override;
  std::string surfaceForm(const Words& sentence) const override { return decode(sentence, true); }

  std::size_t size() const override;
  std::string type() const override { return "SentencePieceVocab"; }
  Word getEosId() const override;
  Word getUnkId() const override;

  std::string toUpperCase(const std::string& text) const override;
  std::string toTitleCase(const std::string& text) const override;

  void createFake() override;

  virtual std::string canonicalSuffixCopy() const { return suffixes_[0]; }

  float samplingFactor() const { return alpha_; }

  // Training-line selection behind `create`; public for their tests. Both return the lines written.
  std::size_t sampleLinesToFile(std::ostream& out, const std::vector<std::string>& trainPaths, std::size_t maxLines);
  std::size_t copyAllLinesToFile(std::ostream& out, const std::vector<std::string>& trainPaths);
  // One reservoir over all inputs: `seen` counts every accepted line so far.
  void reservoirSampling(std::vector<std::string>& sample,
                         std::size_t& seen,
                         const std::string& trainPath,
                         std::size_t maxLines);

private:
  const sentencepiece::SentencePieceProcessor& processor() const;
  // Reads the special ids once a model is loaded: the search asks for the end of sentence at every
  // hypothesis of every step, and the processor looks it up by its piece each time.
  std::size_t loaded();

  std::unique_ptr<sentencepiece::SentencePieceProcessor> spm_;
  Word eos_, unk_;
  float alpha_{0};
  std::vector<std::string> suffixes_ = {".spm"};
  std::shared_ptr<Options> options_;
  std::size_t batchIndex_;
  // Sampled encoding is logically const but advances the generator: single-threaded use only.
  mutable std::mt19937 generator_;
  mutable std::uniform_int_distribution<int> randInt_{0, 2147483647};
  bool keepEncoded_{false};
};

// A new SentencePiece vocabulary when the path ends in ".spm", else null.
std::shared_ptr<IVocab> createSentencePieceVocabForPath(const std::string& vocabPath,
                                                        std::shared_ptr<Options> options,
                                                        std::size_t batchIndex);

// The view of bytes [begin, end) of `text`, clamped at both ends to the text; an end before the
// begin gives an empty view at the (clamped) begin.
std::string_view clampedByteRange(std::string_view text, std::uint32_t begin, std::uint32_t end);

// Trainer flags as key/value pairs, from "--key=value" words separated by white space ("--key"
// alone means true). Aborts on a word that is not a flag.
std::vector<std::pair<std::string, std::string>> parseTrainerFlags(const std::string& text);

}  // namespace valtren
