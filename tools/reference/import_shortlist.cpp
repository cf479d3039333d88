// Turns a text table of word translations ("target source probability" per line) into the
// engine's binary lexical shortlist, through the engine's own import, with the model's
// SentencePiece vocabulary for both sides.
//
//   import_shortlist TABLE VOCAB.spm FIRST BEST THRESHOLD OUTPUT.bin

#include "common/logging.h"
#include "common/options.h"
#include "data/binary_shortlist.h"
#include "data/vocab_base.h"

#include <sentencepiece_processor.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Just what the import asks of a vocabulary: its size and the id of a piece.
class PieceVocab : public valtren::IVocab {
  sentencepiece::SentencePieceProcessor sp_;
  std::vector<std::string> pieces_;

public:
  explicit PieceVocab(const std::string& path) {
    auto status = sp_.Load(path);
    if(!status.ok()) {
      std::cerr << "Cannot load " << path << ": " << status.ToString() << "\n";
      std::exit(1);
    }
    for(int i = 0; i < sp_.GetPieceSize(); ++i)
      pieces_.push_back(sp_.IdToPiece(i));
  }
  std::size_t load(const std::string&, std::size_t) override { return pieces_.size(); }
  void create(const std::string&, const std::vector<std::string>&, std::size_t) override {}
  const std::string& canonicalSuffix() const override { return pieces_[0]; }
  const std::vector<std::string>& suffixes() const override { return pieces_; }
  const std::string& operator[](valtren::Word id) const override { return pieces_.at(id.toWordIndex()); }
  valtren::Word lookupWord(const std::string& word) const override {
    return valtren::Word::fromWordIndex(static_cast<std::size_t>(sp_.PieceToId(word)));
  }
  valtren::Words encode(const std::string&, bool, bool) const override { return {}; }
  std::string decode(const valtren::Words&, bool) const override { return ""; }
  std::string surfaceForm(const valtren::Words&) const override { return ""; }
  std::size_t size() const override { return pieces_.size(); }
  std::string type() const override { return "pieces"; }
  valtren::Word getEosId() const override { return valtren::Word::fromWordIndex(sp_.eos_id() < 0 ? 0 : sp_.eos_id()); }
  valtren::Word getUnkId() const override { return valtren::Word::fromWordIndex(sp_.unk_id()); }
  void createFake() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if(argc != 7) {
    std::cerr << "usage: " << argv[0] << " TABLE VOCAB.spm FIRST BEST THRESHOLD OUTPUT.bin\n";
    return 2;
  }
  valtren::setThrowOnAbort();
  try {
    auto vocab = std::make_shared<PieceVocab>(argv[2]);
    auto options = std::make_shared<valtren::Options>();
    options->set("shortlist", std::vector<std::string>{argv[1], argv[3], argv[4], argv[5]});
    valtren::data::BinaryShortlistGenerator generator(options, vocab, vocab, 0, 1, /*shared=*/true);
    generator.dump(argv[6]);
  } catch(const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
