/*
 * Answers which words of one side of a finished translation are aligned with a selected range on
 * the other. Positions come in as characters, are turned into UTF-8 byte offsets, and locate maps
 * each to a sentence and word. The alignment matrices of the sentences in between are then read,
 * and the words found go back out in character positions. The shared result is only read.
 */
#include "engine_front/translation.h"

#include <algorithm>
#include <optional>

namespace {
// UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
bool startsCharacter(unsigned char byte) { return (byte & 0xC0) != 0x80; }

// Counts characters off, then steps over the continuation bytes of the last one. In "äb" position
// 1 stops at byte 1, inside the ä, and is moved on to byte 2. Positions past the end give the
// text's size, negative ones 0.
std::size_t characterToByte(const std::string& text, qint64 position) {
  std::size_t offset = 0;
  while (position > 0 && offset < text.size()) {
    if (startsCharacter(static_cast<unsigned char>(text[offset]))) --position;
    ++offset;
  }
  while (offset < text.size() && !startsCharacter(static_cast<unsigned char>(text[offset]))) ++offset;
  return offset;
}

qint64 byteToCharacter(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return std::count_if(text.begin(), text.begin() + offset,
                       [](char c) { return startsCharacter(static_cast<unsigned char>(c)); });
}

struct Location {
  std::size_t sentence;
  std::size_t word;
};

// Takes the first sentence, and in it the first word, whose end is not before the offset. An end
// therefore belongs to the word it closes, and an offset in a gap goes to what follows. With
// sentences 0-7 and 8-13, offset 7 is in the first, 8 in the second, and 14 in none.
std::optional<Location> locate(const AnnotatedSide& side, std::size_t offset) {
  for (std::size_t s = 0; s < side.sentences.size(); ++s) {
    if (side.sentences[s].end < offset) continue;
    if (s >= side.words.size()) return std::nullopt;
    const auto& words = side.words[s];
    for (std::size_t w = 0; w < words.size(); ++w)
      if (words[w].end >= offset) return Location{s, w};
    return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

QString Translation::targetText() const {
  return result_ ? QString::fromStdString(result_->target.text) : QString();
}

QVector<WordAlignment> Translation::alignments(Direction direction, int position, int anchor) const {
  QVector<WordAlignment> result;
  if (!result_) return result;
  const bool forward = direction == SourceToTarget;
  const AnnotatedSide& query = forward ? result_->source : result_->target;
  const AnnotatedSide& other = forward ? result_->target : result_->source;
  const int lo = std::min(position, anchor), hi = std::max(position, anchor);
  const std::optional<Location> first = locate(query, characterToByte(query.text, lo));
  const std::optional<Location> last = locate(query, characterToByte(query.text, hi));
  if (!first || !last) return result;

  auto append = [&](const TextRange& word, float probability) {
    result.append(WordAlignment{byteToCharacter(other.text, word.begin), byteToCharacter(other.text, word.end),
                                probability});
  };
  for (std::size_t j = first->sentence; j <= last->sentence; ++j) {
    if (j >= result_->alignments.size() || result_->alignments[j].empty()) continue;
    // The check for an empty word list also protects kLast below, where size() - 1 would wrap
    // round to a huge index.
    if (j >= query.words.size() || j >= other.words.size() || query.words[j].empty()) continue;
    const auto& matrix = result_->alignments[j];
    // Only the first and last sentences are cut to the selected words; those between them count in
    // full.
    const std::size_t kFirst = j == first->sentence ? first->word : 0;
    const std::size_t kLast = j == last->sentence ? last->word : query.words[j].size() - 1;
    const auto& otherWords = other.words[j];
    // Bounds of the matrix hold even when a side's word count disagrees with it.
    auto at = [&](std::size_t t, std::size_t s) -> float {
      if (t >= matrix.size() || s >= matrix[t].size()) return 0.f;
      return matrix[t][s];
    };
    // Rows are target words in both directions, so the selected words are columns when the query
    // is the source and rows when it is the target.
    if (forward) {
      for (std::size_t t = 0; t < otherWords.size(); ++t)
        for (std::size_t k = kFirst; k <= kLast; ++k)
          if (at(t, k) >= 0.1f) append(otherWords[t], at(t, k));
    } else {
      for (std::size_t t = kFirst; t <= kLast; ++t)
        for (std::size_t m = 0; m < otherWords.size(); ++m)
          if (at(t, m) >= 0.1f) append(otherWords[m], at(t, m));
    }
  }
  // A word aligned with several selected words appears once for each, the most probable first.
  // Stability keeps full ties in the order they were found.
  std::stable_sort(result.begin(), result.end(), [](const WordAlignment& a, const WordAlignment& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.probability > b.probability;
  });
  return result;
}
