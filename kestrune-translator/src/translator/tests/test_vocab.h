#pragma once

// A vocabulary for tests: a token is a run of letters and digits (bytes above 0x7F count as
// letters) or one other byte, together with the whitespace before it (as subword vocabularies
// attach spaces); the first token starts at the text's first non-space byte and trailing
// whitespace is no token. Ids come from the token's bytes; the end-of-sentence id is 0.

#include "data/vocab_base.h"

#include "common/options.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace valtren {
namespace kestrune {
namespace testing {

class WhitespaceVocab : public IVocab {
public:
  static constexpr std::uint32_t kEos = 0;

  static Word idOf(std::string_view token) {
    std::uint32_t h = 7;
    for(unsigned char c : token)
      if(!std::isspace(c))
        h = h * 31 + c;
    return Word::fromWordIndex(2 + h % 100000);
  }

  Words encodeWithByteRanges(std::string_view line, ByteRanges& ranges, bool addEOS, bool) const override {
    Words ids;
    auto space = [&](std::size_t i) { return std::isspace(static_cast<unsigned char>(line[i])) != 0; };
    auto wordByte = [&](std::size_t i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      return std::isalnum(c) || c >= 0x80;
    };
    std::size_t i = 0;
    while(i < line.size() && space(i))
      ++i;
    std::size_t start = i;
    while(i < line.size()) {
      if(wordByte(i)) {
        while(i < line.size() && wordByte(i))
          ++i;
      } else {
        ++i;
      }
      std::string_view token = line.substr(start, i - start);
      ids.push_back(idOf(token));
      ranges.push_back(token);
      start = i;
      while(i < line.size() && space(i))
        ++i;
    }
    if(addEOS)
      ids.push_back(getEosId());
    return ids;
  }

  std::size_t load(const std::string&, std::size_t) override { return 0; }
  void create(const std::string&, const std::vector<std::string>&, std::size_t) override {}
  const std::string& canonicalSuffix() const override { return suffix_; }
  const std::vector<std::string>& suffixes() const override { return suffixes_; }
  const std::string& operator[](Word) const override { return suffix_; }
  Word lookupWord(const std::string& word) const override { return idOf(word); }
  Words encode(const std::string& line, bool addEOS, bool inference) const override {
    ByteRanges r;
    return encodeWithByteRanges(line, r, addEOS, inference);
  }
  std::string decode(const Words&, bool) const override { return {}; }
  std::string surfaceForm(const Words&) const override { return {}; }
  std::size_t size() const override { return 100002; }
  std::string type() const override { return "WhitespaceVocab"; }
  Word getEosId() const override { return Word::fromWordIndex(kEos); }
  Word getUnkId() const override { return Word::fromWordIndex(1); }
  void createFake() override {}

private:
  std::string suffix_;
  std::vector<std::string> suffixes_;
};

inline std::shared_ptr<Vocab> whitespaceVocab() {
  return std::make_shared<Vocab>(std::make_shared<Options>(), 0, std::make_shared<WhitespaceVocab>());
}

}  // namespace testing
}  // namespace kestrune
}  // namespace valtren
