// Extracts the markup of the input, cuts the plain text into sentences and words at positions
// drawn from the input's tail, makes a target of shuffled words with random alignments (NaN
// included) and quality scores, and restores: it must not crash or read out of bounds, and both
// texts keep their number of sentences.

#include "html.h"
#include "response.h"

#include "fuzz_support.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

class Bytes {
public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return size_ ? data_[pos_++ % size_] : 0; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ThrowOnAbort throwing;
  // The first part up to a 0xFF byte is markup, the rest drives the random choices.
  const std::uint8_t* split = static_cast<const std::uint8_t*>(std::memchr(data, 0xFF, size));
  std::size_t markupSize = split ? static_cast<std::size_t>(split - data) : size;
  std::string text(reinterpret_cast<const char*>(data), markupSize);
  Bytes random(split ? split + 1 : data, split ? size - markupSize - 1 : size);
  using namespace valtren::kestrune;
  try {
    HTML html(text, true);
    Response r;
    r.source = SegmentedText(std::string(text));
    const char* base = r.source.text().data();
    std::size_t pos = 0;
    while(pos < text.size()) {
      pos += random.next() % 4;  // a gap
      if(pos >= text.size())
        break;
      std::vector<std::string_view> words;
      std::size_t count = 1 + random.next() % 4;
      for(std::size_t w = 0; w < count && pos < text.size(); ++w) {
        std::size_t len = 1 + random.next() % 6;
        len = std::min(len, text.size() - pos);
        words.emplace_back(base + pos, len);
        pos += len;
      }
      words.emplace_back(base + pos, 0);
      r.source.markSentence(words.data(), words.data() + words.size(), words.front().data());
    }
    static const char* pieces[] = {"a", " b", "&", "<x>", "\n\n", "", "c.", " "};
    for(std::size_t k = 0; k < r.source.numSentences(); ++k) {
      std::vector<std::string_view> words;
      std::size_t n = random.next() % 5;
      for(std::size_t t = 0; t < n; ++t)
        words.emplace_back(pieces[random.next() % 8]);
      words.emplace_back("");
      r.target.addSentence(random.next() % 2 ? " " : "\n\n", words);
      Alignment a(words.size(), std::vector<float>(r.source.numWords(k)));
      for(auto& row : a)
        for(auto& v : row) {
          std::uint8_t b = random.next();
          v = b == 255 ? std::numeric_limits<float>::quiet_NaN() : b / 254.f;
        }
      r.alignments.push_back(a);
      SentenceQuality q;
      q.sentenceScore = -static_cast<float>(random.next()) / 7.f;
      std::size_t scored = random.next() % 3;
      for(std::size_t w = 0; w < scored; ++w) {
        std::size_t b = random.next() % (words.size() + 1);
        q.wordTokenRanges.push_back({b, b + random.next() % 3});
        q.wordScores.push_back(-0.5f);
      }
      r.qualityScores.push_back(q);
    }
    if(random.next() % 4 == 0)
      r.qualityScores.clear();
    r.target.appendTrailingGap(random.next() % 2 ? "" : " ");
    html.restore(r);
    if(r.source.numSentences() != r.target.numSentences())
      std::abort();
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
