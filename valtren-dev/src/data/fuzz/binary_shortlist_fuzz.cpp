// Any bytes given as a borrowed shortlist block are either refused with an abort or give
// shortlists of in-range ids for every source word.

#include "data/binary_shortlist.h"

#include "common/logging.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Carries nothing but a word count: any index reads as "w", any lookup gives the unknown word, and
// encoding gives no words, so only the size differs between the source and target instances.
class SizedVocab : public valtren::IVocab {
  std::size_t size_;
  std::vector<std::string> none_;
  std::string word_{"w"};

public:
  explicit SizedVocab(std::size_t size) : size_(size) {}
  std::size_t load(const std::string&, std::size_t) override { return size_; }
  void create(const std::string&, const std::vector<std::string>&, std::size_t) override {}
  const std::string& canonicalSuffix() const override { return word_; }
  const std::vector<std::string>& suffixes() const override { return none_; }
  const std::string& operator[](valtren::Word) const override { return word_; }
  valtren::Word lookupWord(const std::string&) const override { return valtren::Word::defaultUnkId; }
  valtren::Words encode(const std::string&, bool, bool) const override { return {}; }
  std::string decode(const valtren::Words&, bool) const override { return ""; }
  std::string surfaceForm(const valtren::Words&) const override { return ""; }
  std::size_t size() const override { return size_; }
  std::string type() const override { return "sized"; }
  valtren::Word getEosId() const override { return valtren::Word::defaultEosId; }
  valtren::Word getUnkId() const override { return valtren::Word::defaultUnkId; }
  void createFake() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    // Makes a refusal arrive as the exception caught below instead of ending the process; the
    // static initializer runs it once, on the first input.
    valtren::setThrowOnAbort();
    return true;
  }();
  (void)quiet;
  // The block exactly as long as the input, so that any read past it is caught.
  std::vector<char> block(data, data + size);
  std::size_t sourceSize = 2, targetSize = 16;
  if(size >= 48) {
    std::uint64_t offsetCount;
    // Copied bytewise because the input pointer need not be aligned for a 64-bit read; bytes 32 to
    // 39 are within the length just checked.
    std::memcpy(&offsetCount, data + 32, 8);
    // A count of n gives n - 1 source words, so 3 gives 2 and 1 gives none. Zero would wrap in the
    // subtraction, and the upper limit holds the word loop to 4095 rounds. Otherwise the default
    // of 2 stays.
    if(offsetCount >= 1 && offsetCount <= 4096)
      sourceSize = static_cast<std::size_t>(offsetCount - 1);
  }
  try {
    // The parity of the input length picks the last flag, so both settings get exercised.
    valtren::data::BinaryShortlistGenerator generator(block.data(), block.size(),
                                                      std::make_shared<SizedVocab>(sourceSize),
                                                      std::make_shared<SizedVocab>(targetSize), 0, 1, false,
                                                      size % 2 == 0);
    valtren::Words words;
    for(std::size_t w = 0; w < sourceSize; ++w)
      words.push_back(valtren::Word::fromWordIndex(w));
    auto shortlist = generator.makeShortlist(words);
    // With 16 target words, id 15 passes and 16 ends the process; std::abort is not an exception,
    // so the handler below cannot swallow it.
    for(std::uint32_t id : shortlist->wordIds())
      if(id >= targetSize)
        std::abort();
  } catch(const valtren::ValtrenRuntimeException&) {
  }
  return 0;
}
