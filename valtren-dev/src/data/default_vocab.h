#pragma once

// Whole-word vocabularies: a word list read from a YAML or JSON map (word -> id) or from text
// (one word per line, ids in line order); lines are split at spaces. ClassVocab is the same for
// class labels, without end-of-sentence or unknown entries.

#include "data/vocab_base.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace valtren {

class DefaultVocab : public IVocab {
public:
  typedef std::unordered_map<std::string, std::uint64_t> WordCounts;

  std::size_t load(const std::string& path, std::size_t maxSize = 0) override;
  void create(const std::string& vocabPath, const std::vector<std::string>& trainPaths, std::size_t maxSize = 0) override;

  const std::string& canonicalSuffix() const override { return suffixes_[0]; }
  const std::vector<std::string>& suffixes() const override { return suffixes_; }

  const std::string& operator[](Word id) const override;
  Word lookupWord(const std::string& word) const override;

  Words encode(const std::string& line, bool addEOS = true, bool inference = false) const override;
  std::string decode(const Words& sentence, bool ignoreEOS = true) const override;
  std::string surfaceForm(const Words& sentence) const override { return decode(sentence, true); }

  std::size_t size() const override { return id2str_.size(); }
  std::string type() const override { return "DefaultVocab"; }
  Word getEosId() const override { return eosId_; }
  Word getUnkId() const override { return unkId_; }

  void createFake() override;

  Word insertWord(Word id, const std::string& word);

protected:
  // Writes a word list from counts: most frequent first, ties in byte order.
  virtual void create(const std::string& vocabPath, const WordCounts& counts, std::size_t maxSize);
  // Settles the end-of-sentence and unknown ids after a load.
  virtual void addRequiredVocabulary(const std::string& vocabPath, bool readAsYaml);

  static std::vector<std::string> sortedByCount(const WordCounts& counts);
  static void writeMap(const std::string& vocabPath, const std::vector<std::pair<std::string, std::uint64_t>>& entries);

private:
  Word requiredWord(const std::string& vocabPath,
                    bool readAsYaml,
                    const std::string& token,
                    const std::string& alternative,
                    Word defaultId) const;
  static void countWords(WordCounts& counts, const std::string& trainPath);

  std::map<std::string, Word> str2id_;
  std::vector<std::string> id2str_;
  Word eosId_ = Word::noWord;
  Word unkId_ = Word::noWord;
  std::vector<std::string> suffixes_ = {".yml", ".yaml", ".json"};
};

class ClassVocab : public DefaultVocab {
public:
  using DefaultVocab::create;

protected:
  void create(const std::string& vocabPath, const WordCounts& counts, std::size_t maxSize) override;
  void addRequiredVocabulary(const std::string& /*vocabPath*/, bool /*readAsYaml*/) override {}
};

}  // namespace valtren
