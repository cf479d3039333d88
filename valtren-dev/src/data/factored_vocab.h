#pragma once

// Vocabulary whose words are a lemma plus one value from each factor group the lemma has.
// Words live in a virtual index space (one mixed-radix digit per group, lemma most significant),
// so moving between a word and its factors is arithmetic; the factor units themselves (lemmas
// and prefixed values) are what factored embeddings and output layers have rows/columns for.

#include "common/shape.h"
#include "data/vocab_base.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace valtren {

class FactoredVocab : public IVocab {
public:
  // Factor codes at the top of the 64-bit range; every value from FACTOR_UNSET up means
  // "no factor index".
  static constexpr std::size_t FACTOR_UNSET = ~std::size_t(0) - 2;         // lemma has the group, none chosen yet
  static constexpr std::size_t FACTOR_INAPPLICABLE = ~std::size_t(0) - 1;  // lemma does not have the group
  static constexpr bool isFactorValid(std::size_t factorIndex) { return factorIndex < FACTOR_UNSET; }

  // Compressed rows of factor units, one row per word: the input of a factored embedding.
  struct SparseFactorRows {
    Shape shape;                          // {words, unitCount()}
    std::vector<float> weights;           // 1.0 per stored element
    std::vector<std::uint32_t> indices;   // factor unit index per stored element
    std::vector<std::uint32_t> offsets;   // words + 1 entries, offsets[0] = 0
  };

  // Two-way dictionary between names and dense indices.
  class WordLUT {
    std::map<std::string, std::uint32_t> str2index_;
    std::map<std::uint32_t, std::string> index2str_;

  public:
    std::uint32_t add(const std::string& word, std::uint32_t index);
    std::uint32_t operator[](const std::string& word) const;   // aborts when absent
    const std::string& operator[](std::uint32_t index) const;  // empty string when absent
    bool tryFind(const std::string& word, std::uint32_t& index) const;
    bool contains(std::uint32_t index) const { return index2str_.count(index) != 0; }
    std::size_t size() const { return str2index_.size(); }
    std::size_t load(const std::string& path);  // line i gets index i
  };

  // --- process-wide sharing ---------------------------------------------------------------
  // Null when the path has no factored suffix; otherwise the one (possibly not yet loaded) object
  // for this exact path string. Objects stay alive until the process ends.
  static std::shared_ptr<FactoredVocab> sharedInstanceForPath(const std::string& path);
  // Null for an empty or non-factored path; otherwise the shared object, loaded.
  static std::shared_ptr<FactoredVocab> createAndLoad(const std::string& path);
  // A map whose valid combinations exceed this many words, or whose words' names exceed this many
  // bytes together, is refused before it is expanded. Real vocabularies stay far below both.
  static constexpr std::uint64_t kMaxExpandedWords = std::uint64_t(1) << 20;
  static constexpr std::uint64_t kMaxExpandedBytes = std::uint64_t(1) << 26;
  // Lowers (or restores) that bound for the whole process, for callers that read untrusted maps.
  static void limitExpansion(std::uint64_t words);

  FactoredVocab();

  // --- factor structure (what the layers use) ---------------------------------------------
  std::size_t groupCount() const { return groupUnitRanges_.size(); }
  // Half-open unit index range of group g; group 0 is the lemmas, consecutive groups adjoin.
  std::pair<std::size_t, std::size_t> groupUnitRange(std::size_t g) const;
  std::size_t unitCount() const { return unitTable_.size(); }  // the factor-vocabulary size
  const std::string& unitName(std::size_t g, std::size_t factorIndex) const;
  bool lemmaUsesGroup(std::size_t lemma, std::size_t g) const;  // lemma relative to group 0's begin
  bool wordUsesGroup(Word word, std::size_t g) const;
  std::size_t unknownLemma() const { return getFactor(unkWord_, 0); }

  // The word's factor index in group g, or FACTOR_UNSET / FACTOR_INAPPLICABLE.
  std::size_t getFactor(Word word, std::size_t g) const;
  void word2factors(Word word, std::vector<std::size_t>& factors) const;
  Word factors2word(const std::vector<std::size_t>& factors) const;
  // Sets group g (> 0) of a partial word that still leaves it unset.
  Word expandFactoredWord(Word word, std::size_t g, std::size_t factorIndex) const;
  // The lemma with every group it has still unset (a partial word).
  Word wordOfLemma(std::size_t lemma) const;
  std::size_t factorUnit2FactorIndex(std::uint32_t unit) const;

  // Aborts for a word with an unset factor; a non-word gives an empty row.
  SparseFactorRows csr_rows(const Words& words) const;

  std::uint64_t indexSpaceSize() const;  // product of the group dimensions

  // --- text forms --------------------------------------------------------------------------
  std::string word2string(Word word) const;      // canonical "lemma|f1|f2", "?" for unset factors
  Word string2word(const std::string& text) const;  // any factor order; unknown units give UNK

  // --- IVocab ------------------------------------------------------------------------------
  std::size_t load(const std::string& path, std::size_t maxSize = 0) override;
  void create(const std::string& vocabPath, const std::vector<std::string>& trainPaths, std::size_t maxSize) override;
  const std::string& canonicalSuffix() const override { return suffixes()[0]; }
  const std::vector<std::string>& suffixes() const override;
  const std::string& operator[](Word word) const override;
  Word lookupWord(const std::string& word) const override;
  Words encode(const std::string& line, bool addEOS = true, bool inference = false) const override;
  std::string decode(const Words& sentence, bool ignoreEOS = true) const override;
  std::string surfaceForm(const Words& sentence) const override;
  std::size_t size() const override { return wordTable_.size(); }
  std::string type() const override { return "FactoredVocab"; }
  Word getEosId() const override { return eosWord_; }
  Word getUnkId() const override { return unkWord_; }
  std::string toUpperCase(const std::string& text) const override;
  std::string toTitleCase(const std::string& text) const override;
  void mapToLemmaUnits(Word* ids, std::size_t count) const override;
  void createFake() override;
  Word randomWord() const override;

private:
  typedef std::vector<std::string> FactorMapEntry;  // word name, then its unit names

  std::size_t loadUnlocked(const std::string& path);
  void loadSpecification(const std::string& path, std::vector<FactorMapEntry>& entries);
  void loadLegacyFactorMap(const std::string& path, std::vector<FactorMapEntry>& entries);
  void constructGroupInfoFromFactorVocab();
  void constructFactorIndexConversion();
  void addFactorMapEntry(const FactorMapEntry& entry);
  void expandAllValidWords();
  bool lemmaBit(std::size_t lemma, std::size_t g) const { return lemmaGroupBits_[lemma][g]; }

  Word eosWord_;
  Word unkWord_;
  WordLUT wordTable_;
  char unitSeparator_;
  WordLUT unitTable_;
  std::vector<std::string> groupNamePrefixes_;
  std::vector<std::size_t> factorGroups_;
  std::vector<std::pair<std::size_t, std::size_t>> groupUnitRanges_;
  std::vector<std::vector<bool>> lemmaGroupBits_;
  Shape groupSizes_;
  std::vector<std::size_t> groupStrides_;
};

// Decodes \xHH and \uHHHH escapes of factored lemma text in place.
void unescapeHexEscapes(std::string& text);

}  // namespace valtren
