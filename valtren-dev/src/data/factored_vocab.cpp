/*
 * Represents a word as a lemma plus one value for each factor group the lemma uses, packed into a
 * single index like the digits of a mixed-radix number. Loading reads unit names and example
 * words, derives the groups and their strides, notes which groups each lemma uses, and then enters
 * every permitted combination into the word table. The conversions between words, factors and text
 * all read those strides and lemma rows, so they need a completed load. Vocabulary objects are
 * shared by path, with one mutex for the sharing table and another for loading.
 */
#include "data/factored_vocab.h"

#include "common/file_stream.h"
#include "common/logging.h"
#include "common/utils.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace valtren {

// Unit ranges and digits are std::size_t values that get multiplied into std::uint64_t indices, so
// the two types must have the same width.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "factor codes are 64-bit values");

namespace {

// One limit for the whole process, read at each load; changing it does not affect vocabularies
// already loaded.
std::atomic<std::uint64_t>& expansionLimit() {
  static std::atomic<std::uint64_t> limit{FactoredVocab::kMaxExpandedWords};
  return limit;
}

// Serialises loading of every factored vocabulary, so that concurrent users load an object once.
std::mutex& loadMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// --- WordLUT -------------------------------------------------------------------------------

void FactoredVocab::limitExpansion(std::uint64_t words) { expansionLimit().store(words); }

// Names and indices are one to one, so a repeat on either side aborts. Indices need not be
// consecutive: the word table is keyed by packed word indices, which have gaps.
std::uint32_t FactoredVocab::WordLUT::add(const std::string& word, std::uint32_t index) {
  ABORT_IF(word.empty(), "Attempted to add the empty word to a dictionary");
  auto wasInserted = str2index_.insert(std::make_pair(word, index));
  ABORT_IF(!wasInserted.second,
           "Duplicate vocab entry for '{}', new index {} vs. existing index {}",
           word,
           index,
           wasInserted.first->second);
  auto wasInserted2 = index2str_.insert(std::make_pair(index, word));
  if(!wasInserted2.second) {
    str2index_.erase(word);  // keep both directions in step
    ABORT("Duplicate vocab entry for index {} (new: '{}'; existing: '{}')", index, word, wasInserted2.first->second);
  }
  return index;
}

// A missing name aborts, whereas the lookup by index below returns an empty string; use tryFind
// where absence is normal.
std::uint32_t FactoredVocab::WordLUT::operator[](const std::string& word) const {
  auto iter = str2index_.find(word);
  ABORT_IF(iter == str2index_.end(), "Token '{}' not found in vocabulary", word);
  return iter->second;
}

const std::string& FactoredVocab::WordLUT::operator[](std::uint32_t index) const {
  // Static so that the returned reference outlives the call.
  static const std::string emptyString;
  auto iter = index2str_.find(index);
  return iter == index2str_.end() ? emptyString : iter->second;
}

// On failure the output argument is left untouched, so it must not be read unless the result is
// true.
bool FactoredVocab::WordLUT::tryFind(const std::string& word, std::uint32_t& index) const {
  auto iter = str2index_.find(word);
  if(iter == str2index_.end())
    return false;
  index = iter->second;
  return true;
}

std::size_t FactoredVocab::WordLUT::load(const std::string& path) {
  io::InputFileStream in(path);
  std::string line;
  // The line number is the index. The counter has 64 bits so that passing the 32-bit range can be
  // detected instead of wrapping to 0. An empty line aborts in add().
  for(std::uint64_t index = 0; std::getline(in, line); ++index) {
    ABORT_IF(index > 0xFFFFFFFFull, "Too many entries in '{}'", path);
    add(line, static_cast<std::uint32_t>(index));
  }
  return size();
}

// --- sharing -------------------------------------------------------------------------------

FactoredVocab::FactoredVocab()
    : eosWord_(Word::noWord), unkWord_(Word::noWord), unitSeparator_('|'), groupSizes_() {}

namespace {

const std::vector<std::string>& factoredSuffixes() {
  static const std::vector<std::string> list = {".fsv", ".fm"};
  return list;
}

}  // namespace

const std::vector<std::string>& FactoredVocab::suffixes() const { return factoredSuffixes(); }

// Returns null for a path without a factored suffix. Otherwise the object may still be unloaded,
// and the caller has to call load() on it. The key is the path as written, so two spellings of one
// path give two objects.
std::shared_ptr<FactoredVocab> FactoredVocab::sharedInstanceForPath(const std::string& path) {
  static std::mutex tableMutex;
  static std::map<std::string, std::shared_ptr<FactoredVocab>> table;  // strong: kept to process end
  static bool reuseLogged = false;

  std::lock_guard<std::mutex> guard(tableMutex);
  bool factored = false;
  for(const auto& suffix : factoredSuffixes())
    factored = factored || utils::endsWith(path, suffix);
  if(!factored)
    return nullptr;

  auto found = table.find(path);
  if(found != table.end()) {
    if(!reuseLogged) {
      reuseLogged = true;
      std::size_t size;
      {
        // Another thread may be loading it right now.
        std::lock_guard<std::mutex> loading(loadMutex());
        size = found->second->size();
      }
      LOG(info, "[vocab] Reusing existing vocabulary object in memory (vocab size {})", size);
    }
    return found->second;
  }
  auto vocab = std::make_shared<FactoredVocab>();
  // Entered before it is loaded, so that concurrent callers get the same object and then queue up
  // in load().
  table[path] = vocab;
  return vocab;
}

std::shared_ptr<FactoredVocab> FactoredVocab::createAndLoad(const std::string& path) {
  if(path.empty())
    return nullptr;
  auto vocab = sharedInstanceForPath(path);
  if(vocab)
    vocab->load(path);
  return vocab;
}

// --- loading -------------------------------------------------------------------------------

std::size_t FactoredVocab::load(const std::string& path, std::size_t /*maxSize*/) {
  // The size is tested under the lock: a second thread waits for the first to finish and then
  // returns at once. An object that holds words ignores later loads, whatever path they name.
  std::lock_guard<std::mutex> guard(loadMutex());
  if(wordTable_.size() != 0)
    return wordTable_.size();
  // A failed load must not leave a half-built object behind in the shared table, where the next
  // user would take its words as a complete vocabulary.
  try {
    return loadUnlocked(path);
  } catch(...) {
    *this = FactoredVocab();
    throw;
  }
}

// The caller holds the load mutex. The order of steps matters: group ranges come before strides,
// strides and lemma rows before the example words, and complete rows before the expansion.
std::size_t FactoredVocab::loadUnlocked(const std::string& path) {

  LOG(info, "[vocab] Loading vocab spec file {}", path);
  std::vector<FactorMapEntry> entries;
  if(utils::endsWith(path, ".fsv"))
    loadSpecification(path, entries);
  else
    loadLegacyFactorMap(path, entries);

  constructGroupInfoFromFactorVocab();
  constructFactorIndexConversion();

  auto lemmas = groupUnitRange(0);
  // An empty row means that no example word has used the lemma yet; addFactorMapEntry fills it.
  lemmaGroupBits_.assign(lemmas.second - lemmas.first, std::vector<bool>());

  std::size_t totalUnits = 0;
  for(const auto& entry : entries) {
    addFactorMapEntry(entry);
    // The first element is the word's name and the rest are its units; addFactorMapEntry has
    // already refused entries without units, so the subtraction cannot wrap.
    totalUnits += entry.size() - 1;
  }
  // A lemma no example word uses (possible in the legacy list) stands alone, without factors;
  // that keeps every lemma row complete for the arithmetic that reads it.
  for(auto& row : lemmaGroupBits_) {
    if(row.empty()) {
      row.assign(groupCount(), false);
      row[0] = true;
    }
  }

  std::string spaceSize = utils::formatThousands(indexSpaceSize());
  LOG(info,
      "[vocab] Factored-embedding map read with total/unique of {}/{} factors from {} example words (in space of {})",
      totalUnits,
      unitTable_.size(),
      wordTable_.size(),
      spaceSize);
  // Refused before expanding: a few hundred bytes of map can describe billions of words, or words
  // of kilobytes each. Both the word count and the bytes of their names are counted exactly
  // (saturating), so that time and memory of the expansion stay bounded.
  const std::uint64_t limit = expansionLimit().load();
  const std::uint64_t byteLimit = kMaxExpandedBytes;
  auto saturatingMul = [](std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; };
  auto saturatingAdd = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  // Total length of all unit names in each group, used below to add up name lengths without
  // building the names.
  std::vector<std::uint64_t> groupNameBytes(groupCount(), 0);
  for(std::size_t g = 0; g < groupCount(); ++g)
    for(std::size_t u = groupUnitRanges_[g].first; u < groupUnitRanges_[g].second; ++u)
      groupNameBytes[g] += unitTable_[static_cast<std::uint32_t>(u)].size();
  std::uint64_t combinations = 0, nameBytes = 0;
  const std::size_t lemmaCount = groupCount() > 0 ? static_cast<std::size_t>(groupSizes_[0]) - 1 : 0;
  // Stops at the first lemma that passes a limit; the totals are then partial but already enough
  // for the checks below.
  for(std::size_t lemma = 0; lemma < lemmaCount && combinations <= limit && nameBytes <= byteLimit; ++lemma) {
    std::uint64_t words = 1;
    // The -1 leaves out the digit that stands for "no value". A lemma using groups of 3 and 2
    // values makes 3 * 2 = 6 words.
    for(std::size_t g = 1; g < groupCount(); ++g)
      if(lemmaBit(lemma, g))
        words = saturatingMul(words, static_cast<std::uint64_t>(groupSizes_[static_cast<int>(g)]) - 1);
    // Every word carries the lemma's name, and each value of a group appears in words / values of them.
    std::uint64_t bytes = saturatingMul(words, unitTable_[static_cast<std::uint32_t>(groupUnitRanges_[0].first + lemma)].size());
    for(std::size_t g = 1; g < groupCount(); ++g) {
      if(!lemmaBit(lemma, g))
        continue;
      std::uint64_t values = static_cast<std::uint64_t>(groupSizes_[static_cast<int>(g)]) - 1;
      // Guards the division; for an empty group the word count is already 0.
      if(values > 0)
        bytes = saturatingAdd(bytes, saturatingMul(words / values, groupNameBytes[g]));
    }
    combinations = saturatingAdd(combinations, words);
    nameBytes = saturatingAdd(nameBytes, bytes);
  }
  ABORT_IF(combinations > limit,
           "[vocab] Factored vocabulary {} would expand to more than {} words (the most it may hold)", path, limit);
  ABORT_IF(nameBytes > byteLimit,
           "[vocab] Factored vocabulary {} would expand to words of more than {} bytes in all (the most it may hold)",
           path, byteLimit);
  LOG(info, "[vocab] Expanding all valid vocab entries out of {}...", spaceSize);
  expandAllValidWords();
  LOG(info, "[vocab] Completed, total {} valid combinations", wordTable_.size());

  // Both special words are looked up by their full canonical name, and a vocabulary lacking either
  // aborts here, upon which load() resets the object.
  eosWord_ = Word::fromWordIndex(wordTable_[DEFAULT_EOS_STR]);
  unkWord_ = Word::fromWordIndex(wordTable_[DEFAULT_UNK_STR]);
  return wordTable_.size();
}

// Handles three kinds of line: declarations starting with an underscore, factor values, and lemmas
// with the groups they use. Group order is declaration order, kept in groupNamePrefixes_, since
// the map of types is sorted by name. Each lemma yields one example word, which is enough to show
// which groups it uses.
void FactoredVocab::loadSpecification(const std::string& path, std::vector<FactorMapEntry>& entries) {
  struct FactorType {
    std::set<std::string> values;  // ordered by bytes: the first one names example words
  };
  std::map<std::string, FactorType> types;
  // Values wait here until the number of lemmas is known, because units of one group must be
  // consecutive and the lemmas come first.
  std::vector<std::string> pendingValues;
  std::uint32_t lemmaCount = 0;

  const std::string emojiVs16 = "\xEF\xB8\x8F", emojiVs15 = "\xEF\xB8\x8E";
  const std::string glueTail = " : _lemma _has_wb", glueFix = " : _lemma _has_gl _has_gr";

  io::InputFileStream in(path);
  std::string line;
  std::vector<std::string> tokens;
  while(std::getline(in, line)) {
    // The two variation selectors attach to either neighbour, so they glue both ways.
    if(line == emojiVs16 + glueTail)
      line = emojiVs16 + glueFix;
    else if(line == emojiVs15 + glueTail)
      line = emojiVs15 + glueFix;

    utils::splitAny(line, tokens, " \t");
    // A lemma that begins with '#' would be dropped as a comment; surfaceForm turns an escape such
    // as \x23 back into that character.
    if(tokens.empty() || tokens[0][0] == '#')
      continue;
    const std::size_t n = tokens.size();
    const std::string& t0 = tokens[0];
    const std::string t1 = n >= 2 ? tokens[1] : std::string();

    if(t0[0] == '_') {
      // Tested first, because a trait line also starts with an underscore and would otherwise
      // count as the declaration of a new factor.
      if(utils::startsWith(t0, "_has_")) {
        std::string x = t0.substr(5);
        ABORT_IF(types.count(x) == 0, "Factor trait '{}' requires a factor named '{}' to exist", t0, x);
        ABORT_IF(n != 1, "Extraneous characters after factor trait: '{}'", line);
      } else if(t1 == "<->") {
        // Conditioning lines only describe the model's factor distributions.
        if(t0 == "_lemma")
          ABORT_IF(n != 2, "Lemma factor distribution cannot be conditioned: '{}'", line);
        else
          ABORT_IF(n != 2 && !(n == 3 && tokens[2] == "_has" + t0),
                   "Factor distribution can only be conditioned on nothing or on _has{}: '{}'",
                   t0,
                   line);
      } else {
        ABORT_IF(n != 1, "Extraneous characters after factor declaration: '{}'", line);
        std::string x = t0.substr(1);
        // Group 0 is taken to be the lemma throughout the index arithmetic, so no other factor may
        // be declared before it.
        ABORT_IF(types.empty() && x != "lemma", "First factor must be _lemma");
        ABORT_IF(types.count(x) != 0, "Factor declared twice: '{}'", line);
        types[x];
        // The prefix later assigns units to groups, so the values of a factor must begin with its
        // name: "|ci" belongs to "|c". The lemma's entry is just a label and is never matched.
        groupNamePrefixes_.push_back(x == "lemma" ? "(lemma)" : "|" + x);
      }
      continue;
    }

    // Also guarantees that tokens[2] exists for the checks that follow.
    ABORT_IF(t1 != ":" || n < 3,
             "Factor-lemma declaration should have the form LEMMA : _FACTOR, _has_FACTOR, _has_FACTOR... in '{}'",
             line);
    const std::string& name = t0;
    ABORT_IF(tokens[2][0] != '_', "Factor name should begin with _ in '{}'", line);
    ABORT_IF(utils::startsWith(tokens[2], "_has_"), "The first factor after : must not begin with _has_ in '{}'", line);
    std::string x = tokens[2].substr(1);
    bool isLemma = x == "lemma";
    if(isLemma)
      unitTable_.add(name, lemmaCount++);
    else
      pendingValues.push_back(name);
    auto type = types.find(x);
    ABORT_IF(type == types.end(), "Unknown factor name in '{}'", line);
    ABORT_IF(!type->second.values.insert(name).second, "Factor declared twice: '{}'", line);

    // The first element is the word's name, the others its units. With values ca and ci declared
    // for c, the line "hello : _lemma _has_c" gives "hello|ca", "hello", "|ca".
    FactorMapEntry entry{name, name};
    for(std::size_t i = 3; i < n; ++i) {
      const std::string& association = tokens[i];
      ABORT_IF(!utils::startsWith(association, "_has_"), "Factor associations must use the form _has_X in '{}'", line);
      ABORT_IF(!isLemma, "Factor associations are only allowed when factor type is _lemma: '{}', line", line);
      auto y = types.find(association.substr(5));
      ABORT_IF(y == types.end(), "Invalid factor association {}, no such factor: '{}'", association, line);
      // An example word needs a value to show, so a factor must have at least one value declared
      // above the first lemma that uses it.
      ABORT_IF(y->second.values.empty(), "Factor association {} refers to empty factor type: '{}'", association, line);
      std::string unit = "|" + *y->second.values.begin();
      entry[0] += unit;
      entry.push_back(unit);
    }
    if(isLemma)
      entries.push_back(std::move(entry));
  }

  ABORT_IF(types.empty(), "Factor specification '{}' declares no factor types (the first must be _lemma)", path);

  // Numbering goes on after the lemmas in file order: with 3 lemmas the first value becomes unit
  // 3. Mixing the values of two factors in the file makes the group check abort later.
  std::uint64_t index = lemmaCount;
  for(const auto& value : pendingValues) {
    ABORT_IF(index > 0xFFFFFFFFull, "Too many factors in '{}'", path);
    unitTable_.add("|" + value, static_cast<std::uint32_t>(index++));
  }
}

// The legacy form is a pair of files: the unit list gives each unit its number by line, and the
// map gives one word per line followed by its units. Group names are fixed here rather than
// declared.
void FactoredVocab::loadLegacyFactorMap(const std::string& path, std::vector<FactorMapEntry>& entries) {
  unitSeparator_ = '@';
  std::string unitListPath = path;
  unitListPath.back() = 'l';  // x.fm -> x.fl
  unitTable_.load(unitListPath);
  groupNamePrefixes_ = {"(lemma)", "@C", "@GL", "@GR", "@WB", "@CB"};

  io::InputFileStream in(path);
  std::string line;
  while(std::getline(in, line))
    entries.push_back(utils::splitAny(line, " \t"));
}

void FactoredVocab::constructGroupInfoFromFactorVocab() {
  const std::size_t groups = groupNamePrefixes_.size();
  const std::size_t units = unitTable_.size();

  // A unit that matches no prefix stays in group 0 and so counts as a lemma.
  factorGroups_.assign(units, 0);
  for(std::size_t g = 1; g < groups; ++g) {
    for(std::size_t u = 0; u < units; ++u) {
      const std::string& unit = unitTable_[static_cast<std::uint32_t>(u)];
      if(!utils::startsWith(unit, groupNamePrefixes_[g]))
        continue;
      if(factorGroups_[u] != 0)
        LOG(info,
            "Factor {} matches multiple groups, incl. {}, using {}",
            unit,
            groupNamePrefixes_[factorGroups_[u]],
            groupNamePrefixes_[g]);
      // The last matching group wins. In the legacy list "@CB" also starts with "@C", so such a
      // unit first lands in group 1 and is then moved to the later, more specific group.
      factorGroups_[u] = g;
    }
  }

  std::vector<std::size_t> counts(groups, 0);
  // Starts inverted so that the first member sets both ends. Ranges are half-open.
  groupUnitRanges_.assign(groups, {SIZE_MAX, 0});
  for(std::size_t u = 0; u < units; ++u) {
    auto& range = groupUnitRanges_[factorGroups_[u]];
    range.first = std::min(range.first, u);
    range.second = std::max(range.second, u + 1);
    counts[factorGroups_[u]]++;
  }
  for(std::size_t g = 0; g < groups; ++g) {
    LOG(info, "[vocab] Factor group '{}' has {} members", groupNamePrefixes_[g], counts[g]);
    auto& range = groupUnitRanges_[g];
    // Without members the range is still inverted; it becomes an empty one at the end of the
    // previous group, which has been settled by then.
    if(counts[g] == 0) {
      std::size_t start = g == 0 ? 0 : groupUnitRanges_[g - 1].second;
      range = {start, start};
      continue;
    }
    // Width and member count agree only without foreign units in between: units 4, 5 and 7 span 4
    // to 8, a width of 4 for 3 members, and abort.
    ABORT_IF(range.second - range.first != counts[g],
             "Factor group '{}' members should be consecutive in the factor vocabulary",
             groupNamePrefixes_[g]);
  }
}

// Gives each group one digit, with one extra value at the top for "no value". For 100 lemmas and
// groups of 3 and 2 values the dimensions are 101, 4 and 3, the strides 12, 3 and 1, and the index
// space has 1212 entries.
void FactoredVocab::constructFactorIndexConversion() {
  const std::size_t groups = groupUnitRanges_.size();
  std::vector<std::uint64_t> dims(groups);
  for(std::size_t g = 0; g < groups; ++g)
    dims[g] = groupUnitRanges_[g].second - groupUnitRanges_[g].first + 1;

  // The product in 64 bits, saturating, so that the check itself cannot wrap.
  std::uint64_t product = 1;
  bool beyond64 = false;
  for(std::uint64_t d : dims) {
    // Compares before multiplying. Each dimension is at least 1, so the division is valid, and
    // once the flag is set it stays set.
    beyond64 = beyond64 || product > UINT64_MAX / d;
    product = beyond64 ? UINT64_MAX : product * d;
  }
  bool tooLarge = beyond64 || product > 0xFFFFFFFFull;
  for(std::uint64_t d : dims)
    tooLarge = tooLarge || d > std::uint64_t(INT_MAX);  // a dimension must fit the shape's int
  ABORT_IF(tooLarge,
           "Too many factors, virtual index space {} exceeds the bit limit of WordIndex type",
           beyond64 ? std::string("beyond 2^64") : utils::formatThousands(product));

  groupSizes_ = Shape(std::vector<int>(dims.begin(), dims.end()));
  groupStrides_.assign(groups, 1);
  // The test reads g before the decrement, so three groups run the body for g = 2 and g = 1. The
  // last group is the lowest digit.
  for(std::size_t g = groups; g-- > 1;)
    groupStrides_[g - 1] = dims[g] * groupStrides_[g];
}

// The first word of a lemma fixes which groups that lemma uses, and later words must use exactly
// the same ones. The load mutex also protects the static flag.
void FactoredVocab::addFactorMapEntry(const FactorMapEntry& entry) {
  static bool nameDifferenceLogged = false;
  ABORT_IF(entry.size() < 2, "Factor map must have at least one factor per word");
  const std::size_t groups = groupCount();
  std::vector<std::size_t> factors(groups, FACTOR_INAPPLICABLE);
  std::vector<bool> hasGroup(groups, false);
  for(std::size_t i = 1; i < entry.size(); ++i) {
    std::uint32_t unit = unitTable_[entry[i]];
    std::size_t g = factorGroups_[unit];
    factors[g] = factorUnit2FactorIndex(unit);
    hasGroup[g] = true;
  }
  ABORT_IF(!hasGroup[0], "Factor map does not specify a lemma (factor of first group) for word {}", entry[0]);
  // The row has to be stored before factors2word runs, which checks the factors against it.
  auto& row = lemmaGroupBits_[factors[0]];
  if(row.empty())
    row = hasGroup;
  else
    ABORT_IF(row != hasGroup, "Inconsistent factor groups used for word {}", entry[0]);

  Word word = factors2word(factors);
  std::string canonical = word2string(word);
  if(entry[0] != canonical && !nameDifferenceLogged) {
    nameDifferenceLogged = true;
    LOG(info,
        "[vocab] Word name in vocab file {} differs from canonical form {} (this warning is only shown once)",
        entry[0],
        canonical);
  }
  // Stored under the canonical name, with units in group order, and not under the spelling in the
  // file; other orders are resolved by string2word.
  wordTable_.add(canonical, word.toWordIndex());
}

// Adds every complete word: a lemma with one group of 3 values gives 3 words, a lemma without
// factors just 1. The recursion is as deep as there are groups.
void FactoredVocab::expandAllValidWords() {
  const std::size_t groups = groupCount();
  std::vector<std::size_t> factors(groups, FACTOR_INAPPLICABLE);
  // Depth-first over the groups, one digit per level.
  struct Expander {
    FactoredVocab& vocab;
    std::vector<std::size_t>& factors;
    void visit(std::size_t g) {
      if(g == factors.size()) {
        Word word = vocab.factors2word(factors);
        // The example words are already in the table, and adding one again would abort.
        if(!vocab.wordTable_.contains(word.toWordIndex()))
          vocab.wordTable_.add(vocab.word2string(word), word.toWordIndex());
        return;
      }
      std::size_t values = static_cast<std::size_t>(vocab.groupSizes_[static_cast<int>(g)]) - 1;
      // Group 0 is visited first, so factors[0] already names the lemma whose row is read here.
      if(g > 0 && !vocab.lemmaBit(factors[0], g)) {
        factors[g] = FACTOR_INAPPLICABLE;
        visit(g + 1);
        return;
      }
      for(std::size_t f = 0; f < values; ++f) {
        factors[g] = f;
        visit(g + 1);
      }
    }
  };
  if(groups > 0)
    Expander{*this, factors}.visit(0);
}

// --- factor structure ----------------------------------------------------------------------

std::pair<std::size_t, std::size_t> FactoredVocab::groupUnitRange(std::size_t g) const {
  ABORT_IF(g >= groupUnitRanges_.size(), "Factor group {} out of range (vocabulary has {})", g, groupUnitRanges_.size());
  return groupUnitRanges_[g];
}

// An index past the group's units gives an empty name instead of aborting.
const std::string& FactoredVocab::unitName(std::size_t g, std::size_t factorIndex) const {
  static const std::string emptyString;
  auto range = groupUnitRange(g);
  if(factorIndex >= range.second - range.first)
    return emptyString;
  return unitTable_[static_cast<std::uint32_t>(range.first + factorIndex)];
}

// Checks both arguments before reading the row, for callers whose values have not been checked
// yet.
bool FactoredVocab::lemmaUsesGroup(std::size_t lemma, std::size_t g) const {
  ABORT_IF(lemma >= lemmaGroupBits_.size(), "Lemma {} out of range (vocabulary has {})", lemma, lemmaGroupBits_.size());
  ABORT_IF(g >= groupCount(), "Factor group {} out of range (vocabulary has {})", g, groupCount());
  return lemmaBit(lemma, g);
}

bool FactoredVocab::wordUsesGroup(Word word, std::size_t g) const {
  return lemmaUsesGroup(getFactor(word, 0), g);
}

// Cannot wrap, as loading has refused products beyond 32 bits. The space includes the "no value"
// digits and is therefore larger than the number of complete words.
std::uint64_t FactoredVocab::indexSpaceSize() const {
  std::uint64_t product = 1;
  for(int d : groupSizes_)
    product *= static_cast<std::uint64_t>(d);
  return product;
}

// Extracts one digit. With strides 12, 3, 1 and dimensions 101, 4, 3, word 67 has lemma 67 / 12 =
// 5, then 67 / 3 % 4 = 2, then 67 % 3 = 1.
std::size_t FactoredVocab::getFactor(Word word, std::size_t g) const {
  const std::uint64_t w = word.toWordIndex();
  // Indices outside the space would name lemma rows that do not exist.
  ABORT_IF(groupStrides_.empty() || w >= indexSpaceSize(),
           "Word index {} is outside the index space of this factored vocabulary",
           w);
  ABORT_IF(g >= groupCount(), "Factor group {} out of range (vocabulary has {})", g, groupCount());
  const std::size_t noneLemma = static_cast<std::size_t>(groupSizes_[0]) - 1;
  const std::size_t d = static_cast<std::size_t>(groupSizes_[static_cast<int>(g)]);
  std::size_t lemma = w / groupStrides_[0];
  std::size_t f = (w / groupStrides_[g]) % d;
  // The top digit has two meanings, and the lemma's row decides: unset if the lemma uses the
  // group, inapplicable if not. Without a lemma there is no row to read, so that case is handled
  // first.
  if(f == d - 1) {
    if(g == 0 || lemma == noneLemma)
      return FACTOR_UNSET;
    return lemmaBit(lemma, g) ? FACTOR_UNSET : FACTOR_INAPPLICABLE;
  }
  ABORT_IF(lemma == noneLemma, "Word has specified factor but no lemma??");
  // A value in a group that the lemma does not use is reported as unset. word2factors then builds
  // a different index from it and aborts, so such words do not pass unnoticed.
  return lemmaBit(lemma, g) ? f : FACTOR_UNSET;
}

void FactoredVocab::word2factors(Word word, std::vector<std::size_t>& factors) const {
  const std::size_t groups = groupCount();
  factors.resize(groups);
  for(std::size_t g = 0; g < groups; ++g)
    factors[g] = getFactor(word, g);
  // Converting back catches indices inside the space that no valid set of factors produces.
  Word check = factors2word(factors);
  ABORT_IF(check != word,
           "Word <-> factor conversion broken?? {} vs{}, '{}' vs. '{}'",
           word.toWordIndex(),
           check.toWordIndex(),
           word2string(word),
           word2string(check));
}

// The inverse of getFactor. Unset and inapplicable both become the top digit of their group, since
// the lemma's row is enough to tell them apart again.
Word FactoredVocab::factors2word(const std::vector<std::size_t>& factors) const {
  const std::size_t groups = groupCount();
  ABORT_IF(factors.size() != groups, "Factor indices array size must be same as number of factor groups");
  if(groups == 0)
    return Word::fromWordIndex(0);
  const std::size_t lemma = factors[0];
  // Must come before the loop, which uses the lemma to index the rows.
  ABORT_IF(lemma != FACTOR_UNSET && lemma >= lemmaGroupBits_.size(), "Factor index out of range");

  std::uint64_t index = 0;
  for(std::size_t g = 0; g < groups; ++g) {
    const std::size_t none = static_cast<std::size_t>(groupSizes_[static_cast<int>(g)]) - 1;
    std::size_t u = factors[g];
    std::size_t value;
    if(u == FACTOR_UNSET) {
      value = none;
    } else {
      ABORT_IF(lemma == FACTOR_UNSET, "Without lemma, no other factor may be specified");
      bool has = lemmaBit(lemma, g);
      // One comparison covers both errors: a group the lemma uses marked inapplicable, and a value
      // given for a group it does not use.
      ABORT_IF(has == (u == FACTOR_INAPPLICABLE),
               "Lemma '{}' {} factor group '{}'",
               unitName(0, lemma),
               has ? "needs" : "does not have",
               groupNamePrefixes_[g]);
      if(u == FACTOR_INAPPLICABLE) {
        value = none;
      } else {
        ABORT_IF(u >= none, "Factor index out of range");
        value = u;
      }
    }
    // Factors 5, 2, 1 give 5 * 12 + 2 * 3 + 1 = 67; with the middle one unset its digit is 3,
    // which gives 70.
    index += value * groupStrides_[g];
  }
  return Word::fromWordIndex(static_cast<std::uint32_t>(index));
}

// Fills one open group of a partial word. Starting from lemma 5 with both groups open, 71, value 2
// in group 1 gives 68 and then value 1 in group 2 gives 67. Values already set cannot be replaced.
Word FactoredVocab::expandFactoredWord(Word word, std::size_t g, std::size_t factorIndex) const {
  ABORT_IF(g == 0, "Cannot add or change lemma in a partial Word");
  ABORT_IF(!isFactorValid(factorIndex), "Cannot add unspecified or n/a factor to a partial Word");
  std::vector<std::size_t> factors;
  word2factors(word, factors);
  ABORT_IF(!isFactorValid(factors[0]), "Cannot add factor to a partial Word without lemma");
  ABORT_IF(g >= factors.size(), "Factor group {} out of range (vocabulary has {})", g, factors.size());
  ABORT_IF(factors[g] == FACTOR_INAPPLICABLE, "Cannot add a factor that the lemma does not have");
  ABORT_IF(factors[g] != FACTOR_UNSET, "Cannot modify a specified factor in a partial Word");
  factors[g] = factorIndex;
  return factors2word(factors);
}

// The starting point for expandFactoredWord: groups the lemma uses are left open. For a lemma
// without factors the result is already a complete word.
Word FactoredVocab::wordOfLemma(std::size_t lemma) const {
  const std::size_t groups = groupCount();
  std::vector<std::size_t> factors(groups);
  if(groups > 0) {
    factors[0] = lemma;
    ABORT_IF(lemma >= lemmaGroupBits_.size(), "Factor index out of range");
    for(std::size_t g = 1; g < groups; ++g)
      factors[g] = lemmaBit(lemma, g) ? FACTOR_UNSET : FACTOR_INAPPLICABLE;
  }
  return factors2word(factors);
}

// Turns a unit number, which counts across all groups, into a position within its own group: if
// the group starts at unit 100, unit 102 is value 2.
std::size_t FactoredVocab::factorUnit2FactorIndex(std::uint32_t unit) const {
  ABORT_IF(unit >= factorGroups_.size(), "Invalid factorGroups_ entry??");
  const auto& range = groupUnitRanges_[factorGroups_[unit]];
  ABORT_IF(unit < range.first || unit >= range.second, "Invalid factorGroups_ entry??");
  return unit - range.first;
}

// Builds a sparse matrix in compressed row form, one row per word and one column per unit; row i
// covers indices from offsets[i] up to offsets[i + 1]. With 100 lemmas, word 67 has ones in
// columns 5, 102 and 104.
FactoredVocab::SparseFactorRows FactoredVocab::csr_rows(const Words& words) const {
  SparseFactorRows rows;
  rows.indices.reserve(words.size());
  rows.offsets.reserve(words.size() + 1);
  rows.offsets.push_back(0);
  std::vector<std::size_t> factors;
  for(Word word : words) {
    // A word that is not in the table gets an empty row, so that rows still line up with the input
    // words.
    if(wordTable_.contains(word.toWordIndex())) {
      word2factors(word, factors);
      for(std::size_t g = 0; g < factors.size(); ++g) {
        std::size_t f = factors[g];
        ABORT_IF(f == FACTOR_UNSET, "Attempted to embed a word with a factor not specified");
        if(f == FACTOR_INAPPLICABLE)
          continue;
        rows.indices.push_back(static_cast<std::uint32_t>(groupUnitRanges_[g].first + f));
        rows.weights.push_back(1.0f);
      }
    }
    rows.offsets.push_back(static_cast<std::uint32_t>(rows.indices.size()));
  }
  rows.shape = Shape({static_cast<int>(words.size()), static_cast<int>(unitCount())});
  return rows;
}

// --- text forms ----------------------------------------------------------------------------

std::string FactoredVocab::word2string(Word word) const {
  std::string text;
  const std::size_t groups = groupCount();
  if(groups == 0)
    return text;
  const std::uint64_t w = word.toWordIndex();
  // Unlike operator[], this also describes partial or invalid words, which is why error messages
  // use it: "?" marks an open group, and an inapplicable one adds nothing.
  const std::size_t lemma = w / groupStrides_[0];
  const std::size_t lemmas = lemmaGroupBits_.size();
  for(std::size_t g = 0; g < groups; ++g) {
    const std::size_t d = static_cast<std::size_t>(groupSizes_[static_cast<int>(g)]);
    std::size_t f = (w / groupStrides_[g]) % d;
    if(f < d - 1)
      text += unitTable_[static_cast<std::uint32_t>(groupUnitRanges_[g].first + f)];
    else if(lemma >= lemmas)
      text += "(lemma oob)";
    else if(lemmaBit(lemma, g))
      text += "?";
  }
  return text;
}

// Parses a word whose factors may come in any order. One unknown unit makes the whole word the
// unknown word.
Word FactoredVocab::string2word(const std::string& text) const {
  // Shared by all vocabularies and threads; after 100 warnings the mapping goes on silently.
  static std::atomic<int> warningsLeft{100};
  std::vector<std::string> tokens = utils::split(text, std::string(1, unitSeparator_));
  std::vector<std::size_t> factors(groupCount(), FACTOR_INAPPLICABLE);
  for(std::size_t i = 0; i < tokens.size(); ++i) {
    // The separator is put back because factor units are stored with it: "hello|ci" is looked up
    // as "hello" and "|ci".
    std::string unitName = i == 0 ? tokens[i] : unitSeparator_ + tokens[i];
    std::uint32_t unit;
    if(!unitTable_.tryFind(unitName, unit)) {
      if(warningsLeft.fetch_sub(1, std::memory_order_relaxed) > 0)
        LOG(info, "WARNING: Unknown factor '{}' in '{}'; mapping to '{}'", tokens[i], text, word2string(unkWord_));
      return unkWord_;
    }
    ABORT_IF(unit >= factorGroups_.size(), "Invalid factorGroups_ entry??");
    // Groups not mentioned stay inapplicable, so leaving out a factor the lemma needs aborts in
    // factors2word and does not give the unknown word.
    factors[factorGroups_[unit]] = factorUnit2FactorIndex(unit);
  }
  return factors2word(factors);
}

const std::string& FactoredVocab::operator[](Word word) const {
  // Only complete words have a stored name; a partial word made by wordOfLemma must be filled
  // before it is printed this way.
  ABORT_IF(!wordTable_.contains(word.toWordIndex()), "Invalid factor combination {}", word2string(word));
  return wordTable_[word.toWordIndex()];
}

Word FactoredVocab::lookupWord(const std::string& word) const {
  std::uint32_t index;
  // Canonical spellings are found directly; parsing is the fallback for other factor orders and
  // unknown units.
  if(wordTable_.tryFind(word, index))
    return Word::fromWordIndex(index);
  return string2word(word);
}

Words FactoredVocab::encode(const std::string& line, bool addEOS, bool /*inference*/) const {
  std::vector<std::string> tokens = utils::split(line, " ");
  Words words;
  words.reserve(tokens.size() + (addEOS ? 1 : 0));
  for(const auto& token : tokens)
    words.push_back(lookupWord(token));
  if(addEOS)
    words.push_back(eosWord_);
  return words;
}

std::string FactoredVocab::decode(const Words& sentence, bool ignoreEOS) const {
  std::vector<std::string> tokens;
  tokens.reserve(sentence.size());
  // Leaves out end-of-sentence words at any position, while surfaceForm stops at the first one.
  for(Word word : sentence)
    if(!ignoreEOS || word != eosWord_)
      tokens.push_back((*this)[word]);
  return utils::join(tokens, " ");
}

namespace {

bool holdsAny(const std::set<std::string>& set, std::initializer_list<const char*> names) {
  for(const char* name : names)
    if(set.count(name) != 0)
      return true;
  return false;
}

}  // namespace

// Rebuilds plain text from lemmas and factors. A space goes between two words unless the left one
// glues to the right or the right one glues to the left: "a|gl-|gr+" followed by "b|gl-" gives
// "ab".
std::string FactoredVocab::surfaceForm(const Words& sentence) const {
  static const std::string lowLine = "\xE2\x96\x81";  // U+2581 marks a word start in subword text
  std::string result;
  result.reserve(sentence.size() * 10);
  // Starts as true so that the text has no leading space.
  bool previousGluesRight = true;
  for(Word word : sentence) {
    if(word == eosWord_)
      break;
    std::vector<std::string> pieces = utils::split((*this)[word], "|");
    if(pieces.empty())
      continue;
    std::string lemma = pieces[0];
    std::set<std::string> factors(pieces.begin() + 1, pieces.end());

    bool gluesRight = holdsAny(factors, {"gr+", "wen", "cen"});
    bool gluesLeft = holdsAny(factors, {"gl+", "wbn", "cbn", "wi"});
    if(!previousGluesRight && !gluesLeft)
      result += " ";
    previousGluesRight = gluesRight;

    // Comes before the marker and case steps, so that a marker or letter written as an escape is
    // treated like a plain one.
    unescapeHexEscapes(lemma);
    if(utils::startsWith(lemma, lowLine))
      lemma.erase(0, lowLine.size());

    // Only the first match applies, so ci, ca and cn take precedence over scu and scl.
    if(factors.count("ci"))
      lemma = utils::mapUtf8Case(lemma, /*lower=*/false, /*lowerAfterFirst=*/true);
    else if(factors.count("ca"))
      lemma = utils::utf8ToUpper(lemma);
    else if(factors.count("cn"))
      lemma = utils::utf8ToLower(lemma);
    else if(factors.count("scu"))
      lemma = utils::utf8ToUpper(lemma);
    else if(factors.count("scl"))
      lemma = utils::utf8ToLower(lemma);
    result += lemma;
  }
  return result;
}

// Works on factored text, not on surface text: the factors change and the lemma stays, as in
// "hello|cn|wb" to "hello|ca|wb". Both separator styles are covered.
std::string FactoredVocab::toUpperCase(const std::string& text) const {
  std::string result = text;
  result = utils::replaceAll(result, "|scl", "|scu");
  result = utils::replaceAll(result, "|ci", "|ca");
  result = utils::replaceAll(result, "|cn", "|ca");
  result = utils::replaceAll(result, "@CI", "@CA");
  result = utils::replaceAll(result, "@CN", "@CA");
  return result;
}

std::string FactoredVocab::toTitleCase(const std::string& text) const {
  std::string result = text;
  result = utils::replaceAll(result, "|scl", "|scu");
  result = utils::replaceAll(result, "|cn|wb", "|ci|wb");
  // Matches only where the two factors are adjacent: "x|cn|gl-" becomes "x|ci|gl-", while
  // "x|cn|gl+" stays as it is.
  result = utils::replaceAll(result, "|cn|gl-", "|ci|gl-");
  result = utils::replaceAll(result, "@CN@WB", "@CI@WB");
  result = utils::replaceAll(result, "@CN@GL-", "@CI@GL-");
  return result;
}

// Rewrites the array in place. The results are unit numbers and no longer word indices, so a
// second pass over the same array would misread them.
void FactoredVocab::mapToLemmaUnits(Word* ids, std::size_t count) const {
  const std::size_t first = groupUnitRange(0).first;
  for(std::size_t i = 0; i < count; ++i)
    ids[i] = Word::fromWordIndex(static_cast<std::uint32_t>(getFactor(ids[i], 0) + first));
}

void FactoredVocab::create(const std::string& /*vocabPath*/,
                           const std::vector<std::string>& /*trainPaths*/,
                           std::size_t /*maxSize*/) {
  ABORT("Factored vocab cannot be created on the fly");
}

void FactoredVocab::createFake() { ABORT("[data] Fake FactoredVocab vocabulary not supported"); }

// The lemma is drawn first because it decides which groups need a value. The draw is over lemmas,
// not words, so a lemma with many combinations is no likelier than one with a single form.
Word FactoredVocab::randomWord() const {
  const std::size_t groups = groupCount();
  ABORT_IF(groups == 0 || lemmaGroupBits_.empty(), "Cannot draw a random word from an empty vocabulary");
  std::vector<std::size_t> factors(groups);
  factors[0] = static_cast<std::size_t>(std::rand()) % lemmaGroupBits_.size();
  for(std::size_t g = 1; g < groups; ++g) {
    std::size_t values = static_cast<std::size_t>(groupSizes_[static_cast<int>(g)]) - 1;
    // The modulus is not 0: a lemma's row marks a group only if an example word had a unit in it.
    factors[g] = lemmaBit(factors[0], g) ? static_cast<std::size_t>(std::rand()) % values : FACTOR_INAPPLICABLE;
  }
  return factors2word(factors);
}

// --- escapes -------------------------------------------------------------------------------

namespace {

// Takes the full 16-bit unit, so that a non-ASCII character is not cut down to something that
// looks like a digit.
int hexDigit(char16_t c) {
  if(c >= '0' && c <= '9')
    return c - '0';
  if(c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if(c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

void unescapeHexEscapes(std::string& text) {
  if(text.find('\\') == std::string::npos)
    return;
  // Escapes name 16-bit units; code points beyond them travel as surrogate pairs meanwhile.
  std::u32string codePoints;
  try {
    codePoints = utils::utf8ToUtf32(text);
  } catch(const std::range_error&) {
    ABORT("Malformed escape in factored encoding: {}", text);
  }
  std::u16string units;
  units.reserve(codePoints.size());
  for(char32_t cp : codePoints) {
    // For example U+1F600: minus 0x10000 leaves 0xF600, which splits into 0xD83D and 0xDE00.
    if(cp > 0xFFFF) {
      cp -= 0x10000;
      units += char16_t(0xD800 + (cp >> 10));
      units += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      units += char16_t(cp);
    }
  }

  // The search resumes after the decoded unit, so a backslash produced by \x5c does not start
  // another escape: "\x5cx41" ends as the text "\x41".
  for(std::size_t m = units.find(u'\\'); m != std::u16string::npos; m = units.find(u'\\', m + 1)) {
    ABORT_IF(m + 1 >= units.size() || (units[m + 1] != u'x' && units[m + 1] != u'u'),
             "Malformed escape in factored encoding: {}",
             text);
    std::size_t digits = units[m + 1] == u'x' ? 2 : 4;
    // Makes sure all digits are present before they are read; "\x4" at the end of the text aborts.
    ABORT_IF(m + 2 + digits > units.size(), "Malformed escape in factored encoding: {}", text);
    unsigned value = 0;
    for(std::size_t i = 0; i < digits; ++i) {
      int digit = hexDigit(units[m + 2 + i]);
      ABORT_IF(digit < 0, "Malformed escape in factored encoding: {}", text);
      value = value * 16 + static_cast<unsigned>(digit);
    }
    units[m] = char16_t(value);
    // Removes the letter and the digits, the backslash having been overwritten: "\x41b" becomes
    // "Ab".
    units.erase(m + 1, 1 + digits);
  }

  // Back to code points: pairs join, a lone surrogate (only an escape can make one) becomes U+FFFD
  // so that the text stays valid UTF-8.
  std::u32string out;
  out.reserve(units.size());
  for(std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if(u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out += char32_t(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if(u >= 0xD800 && u <= 0xDFFF) {
      out += char32_t(0xFFFD);
    } else {
      out += u;
    }
  }
  text = utils::utf8FromUtf32(out);
}

}  // namespace valtren
