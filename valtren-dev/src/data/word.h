#pragma once

// Token id of a vocabulary: a 32-bit word index wrapped in its own type, and a sentence of them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace valtren {

class Word {
  std::uint32_t wordId_{0};

  explicit constexpr Word(std::uint32_t wordId) : wordId_(wordId) {}

public:
  constexpr Word() = default;

  static constexpr Word fromWordIndex(std::size_t index) { return Word(static_cast<std::uint32_t>(index)); }
  constexpr std::uint32_t toWordIndex() const { return wordId_; }
  constexpr operator std::uint32_t() const { return wordId_; }

  constexpr bool operator==(Word other) const { return wordId_ == other.wordId_; }
  constexpr bool operator!=(Word other) const { return wordId_ != other.wordId_; }
  constexpr bool operator<(Word other) const { return wordId_ < other.wordId_; }

  static const Word defaultEosId;  // 0
  static const Word defaultUnkId;  // 1
  static const Word noWord;        // all bits set: no word at all
};

inline constexpr Word Word::defaultEosId = Word(0);
inline constexpr Word Word::defaultUnkId = Word(1);
inline constexpr Word Word::noWord = Word(0xFFFFFFFFu);

typedef std::vector<Word> Words;

}  // namespace valtren
