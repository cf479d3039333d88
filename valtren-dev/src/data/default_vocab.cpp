/*
 * Reads word lists from a YAML or JSON map or from plain text into a two-way table, converts text
 * lines to ids and back, and builds new word lists from counts. A load fills both directions
 * through insertWord and then settles the end-of-sentence and unknown ids, which lookupWord,
 * encode and decode read afterwards. Creation never touches that table: it counts words, sorts
 * them and writes a map file. The counting overload of create ends in a virtual call, which is
 * where ClassVocab takes its own numbering.
 */
#include "data/default_vocab.h"

#include "common/file_stream.h"
#include "common/logging.h"
#include "common/utils.h"
#include "common/yaml_load.h"
#include "paths/path.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <regex>

namespace valtren {

namespace {

void splitAtSpaces(const std::string& line, std::vector<std::string>& pieces) {
  utils::split(line, pieces, " ");  // only the space character; a tab stays inside its token
}

}  // namespace

// Ids may arrive in any order and with gaps: putting id 5 into an empty table makes size() 6, with
// empty names at 0 to 4. If an id is used twice, the later word names it, but both words still
// look up to it.
Word DefaultVocab::insertWord(Word id, const std::string& word) {
  str2id_[word] = id;
  if(id.toWordIndex() >= id2str_.size())
    id2str_.resize(static_cast<std::size_t>(id.toWordIndex()) + 1);
  id2str_[id.toWordIndex()] = word;
  return id;
}

std::size_t DefaultVocab::load(const std::string& path, std::size_t maxSize) {
  static const std::regex yamlSuffix("\\.(json|yaml|yml)$");
  const bool readAsYaml = std::regex_search(path, yamlSuffix);
  LOG(info, "[data] Loading vocabulary from {} file {}", readAsYaml ? "JSON/Yaml" : "text", path);
  ABORT_IF(!Pathie::Path(path).exists(), "DefaultVocabulary file {} does not exist", path);

  // Sorted by word, so insertion below runs in byte order, not file order. With "a: 7" and "b: 7"
  // both words map to 7, and the id decodes to "b".
  std::map<std::string, Word> entries;
  if(readAsYaml) {
    io::InputFileStream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    YAML::Node document;
    try {
      document = loadYaml(text, path);
    } catch(const YAML::Exception& e) {
      ABORT("DefaultVocabulary file {} is not valid YAML or JSON: {}", path, e.what());
    }
    // An empty document is null rather than a map; it adds no entries and is left to the
    // empty-vocabulary check below.
    if(!document.IsNull()) {
      ABORT_IF(!document.IsMap(), "DefaultVocabulary file {} must hold a map from words to ids", path);
      for(const auto& pair : document) {
        std::string word;
        std::uint32_t id = 0;
        try {
          word = pair.first.as<std::string>();
          id = pair.second.as<std::uint32_t>();
        } catch(const YAML::Exception& e) {
          ABORT("DefaultVocabulary file {} has an entry that is not a word with an id: {}", path, e.what());
        }
        entries.emplace(word, Word::fromWordIndex(id));  // a repeated word keeps its first id
      }
    }
  } else {
    io::InputFileStream in(path);
    std::string line;
    // Read byte for byte up to each line feed: a carriage return stays part of the word.
    std::uint32_t next = 0;
    while(std::getline(in, line)) {
      ABORT_IF(line.empty(), "DefaultVocabulary file {} must not contain empty lines", path);
      // In text form the line number is the id, so a repeated line would give one word two ids; it
      // aborts here, unlike a repeated key in the map form.
      ABORT_IF(!entries.emplace(line, Word::fromWordIndex(next)).second, "Duplicate vocabulary entry {}", line);
      ++next;
    }
    // getline stops at the end of the file and on a read error alike; bad() tells the two apart,
    // so a truncated read is not taken for a short list.
    ABORT_IF(in.bad(), "Error reading from stream");
  }

  id2str_.reserve(entries.size());
  // The limit applies to ids, not to the number of words: maxSize 100 keeps ids 0 to 99, and 0
  // keeps everything.
  for(const auto& entry : entries)
    if(maxSize == 0 || entry.second.toWordIndex() < maxSize)
      insertWord(entry.second, entry.first);
  ABORT_IF(id2str_.empty(), "Empty vocabulary: " + path);

  addRequiredVocabulary(path, readAsYaml);
  // A larger maxSize is returned as given: 50 words loaded with maxSize 100 return 100, while
  // size() stays 50.
  return std::max(id2str_.size(), maxSize);
}

// A map may leave the default id free or give it the alternative spelling, and then that id is
// taken without changing the tables. Otherwise, and for text files in every case, the token itself
// must be in the list, under whatever id it has there.
Word DefaultVocab::requiredWord(const std::string& vocabPath,
                                bool readAsYaml,
                                const std::string& token,
                                const std::string& alternative,
                                Word defaultId) const {
  if(readAsYaml && defaultId.toWordIndex() < id2str_.size()) {
    const std::string& present = id2str_[defaultId.toWordIndex()];
    if(present.empty() || present == alternative) {
      LOG(info, "[data] Using unused word id {} for {}", defaultId.toWordIndex(), token);
      return defaultId;
    }
  }
  auto found = str2id_.find(token);
  ABORT_IF(found == str2id_.end(), "DefaultVocabulary file {} is expected to contain an entry for {}", vocabPath, token);
  return found->second;
}

void DefaultVocab::addRequiredVocabulary(const std::string& vocabPath, bool readAsYaml) {
  eosId_ = requiredWord(vocabPath, readAsYaml, DEFAULT_EOS_STR, ALT_EOS_STR, Word::defaultEosId);
  unkId_ = requiredWord(vocabPath, readAsYaml, DEFAULT_UNK_STR, ALT_UNK_STR, Word::defaultUnkId);
}

// Ids in a gap give an empty string; ids past the end abort.
const std::string& DefaultVocab::operator[](Word id) const {
  ABORT_IF(id.toWordIndex() >= id2str_.size(), "Unknown word id: {}", id.toWordIndex());
  return id2str_[id.toWordIndex()];
}

// The fallback is Word::noWord in a loaded ClassVocab, whose addRequiredVocabulary sets nothing.
Word DefaultVocab::lookupWord(const std::string& word) const {
  auto found = str2id_.find(word);
  return found != str2id_.end() ? found->second : unkId_;
}

Words DefaultVocab::encode(const std::string& line, bool addEOS, bool /*inference*/) const {
  std::vector<std::string> pieces;
  splitAtSpaces(line, pieces);
  Words words;
  words.reserve(pieces.size() + addEOS);
  for(const auto& piece : pieces)
    words.push_back(lookupWord(piece));
  if(addEOS)
    words.push_back(eosId_);
  return words;
}

std::string DefaultVocab::decode(const Words& sentence, bool ignoreEOS) const {
  std::string text;
  bool first = true;
  for(Word w : sentence) {
    // Skipped wherever it occurs, not just at the end of the sentence.
    if(ignoreEOS && w == eosId_)
      continue;
    const std::string& word = (*this)[w];
    // A flag rather than a test for empty text, because the first word may itself have an empty
    // name and still needs the space after it.
    if(!first)
      text += ' ';
    text += word;
    first = false;
  }
  return text;
}

void DefaultVocab::createFake() {
  eosId_ = insertWord(Word::defaultEosId, DEFAULT_EOS_STR);
  unkId_ = insertWord(Word::defaultUnkId, DEFAULT_UNK_STR);
}

// --- creation ------------------------------------------------------------------------------

void DefaultVocab::countWords(WordCounts& counts, const std::string& trainPath) {
  // Owns the stream only when a file is opened; std::cin is merely pointed to.
  std::unique_ptr<io::InputFileStream> file;
  std::istream* in = &std::cin;
  if(trainPath != "stdin") {
    file = std::make_unique<io::InputFileStream>(trainPath);
    in = file.get();
  }
  std::string line;
  std::vector<std::string> pieces;
  while(std::getline(*in, line)) {
    splitAtSpaces(line, pieces);
    for(const auto& piece : pieces)
      ++counts[piece];
  }
  ABORT_IF(in->bad(), "Error reading from stream");
}

void DefaultVocab::create(const std::string& vocabPath, const std::vector<std::string>& trainPaths, std::size_t maxSize) {
  LOG(info, "[data] Creating vocabulary {} from {}", vocabPath, utils::join(trainPaths, ", "));
  // The target is checked before any counting, so a wrong directory or an existing file is
  // reported before the corpora are read. A bare file name has no parent and is checked against
  // the current directory.
  if(vocabPath != "stdout") {
    std::string dir = Pathie::Path(vocabPath).parentText();
    if(dir.empty())
      dir = Pathie::Path::currentDirectory().str();
    ABORT_IF(!Pathie::Path(dir).isDirectory(), "Specified vocab directory {} does not exist", dir);
    ABORT_IF(Pathie::Path(vocabPath).exists(), "Vocabulary file '{}' exists. Not overwriting", vocabPath);
  }
  WordCounts counts;
  for(const auto& path : trainPaths)
    countWords(counts, path);
  create(vocabPath, counts, maxSize);
}

std::vector<std::string> DefaultVocab::sortedByCount(const WordCounts& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> entries(counts.begin(), counts.end());
  // The tie-break on the word makes the order total, so the ids do not depend on the iteration
  // order of the hash map: b 3, a 3, c 5 gives c, a, b.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> words;
  words.reserve(entries.size());
  for(auto& entry : entries)
    words.push_back(std::move(entry.first));
  return words;
}

void DefaultVocab::writeMap(const std::string& vocabPath,
                            const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
  // The emitter quotes and escapes where YAML needs it, so words with special characters can be
  // read back by load.
  YAML::Emitter emitter;
  emitter << YAML::BeginMap;
  for(const auto& entry : entries)
    emitter << YAML::Key << entry.first << YAML::Value << entry.second;
  emitter << YAML::EndMap;
  if(vocabPath == "stdout") {
    std::cout << emitter.c_str() << std::endl;
    return;
  }
  io::OutputFileStream out(vocabPath);
  out << emitter.c_str() << '\n';
  out.close();
}

void DefaultVocab::create(const std::string& vocabPath, const WordCounts& counts, std::size_t maxSize) {
  // The two default tokens come first with their fixed ids; a counted word spelled like one of
  // them would otherwise be written a second time under another id.
  std::vector<std::string> words;
  for(auto& word : sortedByCount(counts))
    if(word != DEFAULT_EOS_STR && word != DEFAULT_UNK_STR)
      words.push_back(std::move(word));
  std::size_t n = words.size();
  // The limit includes the two default tokens: maxSize 10 leaves room for 8 counted words. 0 and 1
  // mean no limit.
  if(maxSize >= 2)
    n = std::min(n, maxSize - 2);

  std::vector<std::pair<std::string, std::uint64_t>> entries = {{DEFAULT_EOS_STR, Word::defaultEosId.toWordIndex()},
                                                                {DEFAULT_UNK_STR, Word::defaultUnkId.toWordIndex()}};
  for(std::size_t i = 0; i < n; ++i)
    entries.emplace_back(words[i], i + 2);
  writeMap(vocabPath, entries);
}

// Labels are numbered from 0 with nothing reserved. A nonzero maxSize must equal the number of
// distinct labels, as dropping one would leave data that cannot be encoded.
void ClassVocab::create(const std::string& vocabPath, const WordCounts& counts, std::size_t maxSize) {
  std::vector<std::string> words = sortedByCount(counts);
  ABORT_IF(maxSize != 0 && maxSize != words.size(),
           "Class vocab maxSize given ({}) has to match class vocab size ({})",
           maxSize,
           words.size());
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  for(std::size_t i = 0; i < words.size(); ++i)
    entries.emplace_back(words[i], i);
  writeMap(vocabPath, entries);
}

}  // namespace valtren
