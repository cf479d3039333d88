/*
 * Supplies the IVocab defaults for operations a vocabulary class may leave out: serialized loading
 * and the byte-range calls abort with a fixed message, which the tests compare word for word,
 * while randomWord works for any class through size().
 */
#include "data/vocab_base.h"

#include "common/logging.h"

#include <cstdint>
#include <cstdlib>

namespace valtren {

std::size_t IVocab::loadFromSerialized(std::string_view /*serialized*/) {
  ABORT("loadFromSerialized(...) is not implemented for this VocabType.");
}

Words IVocab::encodeWithByteRanges(std::string_view /*line*/,
                                   ByteRanges& /*byteRanges*/,
                                   bool /*addEOS*/,
                                   bool /*inference*/) const {
  ABORT("encodeWithByteRanges(...) is not implemented for this VocabType.");
}

void IVocab::decodeWithByteRanges(const Words& /*sentence*/,
                                  std::string& /*text*/,
                                  ByteRanges& /*byteRanges*/,
                                  bool /*ignoreEOS*/) const {
  ABORT("decodeWithByteRanges(...) is not implemented for this VocabType.");
}

Word IVocab::randomWord() const {
  std::uint64_t n = size();
  // Must come before the modulo below, since dividing by zero is undefined.
  ABORT_IF(n == 0, "Cannot draw a random word from an empty vocabulary");
  // With n = 5, a rand() value of 12 gives index 2.
  return Word::fromWordIndex(static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::rand()) % n));
}

}  // namespace valtren
