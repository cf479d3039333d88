#pragma once

// A UTF-8 text with its segmentation into gaps, sentences and the token pieces (words) of each
// sentence, all as byte offsets into the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace valtren {
namespace kestrune {

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  bool operator==(const ByteRange& o) const { return begin == o.begin && end == o.end; }
};

// Span j is [tokenStarts[j], tokenStarts[j+1]). gaps[k] is the span index of the gap before
// sentence k; the last entry is the trailing gap. Spans alternate: gap 0, the words of
// sentence 0, gap 1, ..., trailing gap.
struct Segmentation {
  std::vector<std::size_t> tokenStarts{0, 0};
  std::vector<std::size_t> gaps{0};
};

class SegmentedText {
public:
  // No sentence and one empty gap.
  SegmentedText() = default;
  // Takes the text over; gap 0 covers all of it.
  explicit SegmentedText(std::string&& text);

  SegmentedText(const SegmentedText&) = default;
  SegmentedText& operator=(const SegmentedText&) = default;
  SegmentedText(SegmentedText&& other) noexcept;
  SegmentedText& operator=(SegmentedText&& other) noexcept;

  // Records a sentence whose words already lie in text(): views into it, in order.
  // `sentenceEnd` places a sentence of no words.
  void markSentence(const std::string_view* first, const std::string_view* last, const char* sentenceEnd);
  // Appends the gap text and then a sentence made of consecutive pieces of one buffer.
  void addSentence(std::string_view gap, const std::string_view* first, const std::string_view* last);
  void addSentence(std::string_view gap, const std::vector<std::string_view>& words) {
    addSentence(gap, words.data(), words.data() + words.size());
  }
  void appendTrailingGap(std::string_view bytes);

  std::size_t numSentences() const { return segmentation_.gaps.size() - 1; }
  std::size_t numWords(std::size_t sentence) const {
    return segmentation_.gaps[sentence + 1] - segmentation_.gaps[sentence] - 1;
  }
  ByteRange wordRange(std::size_t sentence, std::size_t word) const { return span(segmentation_.gaps[sentence] + 1 + word); }
  ByteRange sentenceRange(std::size_t sentence) const {
    const auto& ts = segmentation_.tokenStarts;
    return {ts[segmentation_.gaps[sentence] + 1], ts[segmentation_.gaps[sentence + 1]]};
  }
  // Gap numSentences() is the trailing gap.
  ByteRange gapRange(std::size_t gap) const { return span(segmentation_.gaps[gap]); }
  std::vector<ByteRange> wordRanges(std::size_t sentence) const;

  // Span j in text order, gaps and words alike.
  std::size_t numSpans() const { return segmentation_.tokenStarts.size() - 1; }
  ByteRange span(std::size_t j) const { return {segmentation_.tokenStarts[j], segmentation_.tokenStarts[j + 1]}; }

  std::string_view view(ByteRange range) const {
    return std::string_view(text_).substr(range.begin, range.size());
  }
  std::string_view word(std::size_t sentence, std::size_t w) const { return view(wordRange(sentence, w)); }
  std::string_view sentence(std::size_t k) const { return view(sentenceRange(k)); }
  std::string_view gap(std::size_t k) const { return view(gapRange(k)); }

  const std::string& text() const { return text_; }
  const Segmentation& segmentation() const { return segmentation_; }

private:
  std::string text_;
  Segmentation segmentation_;
};

}  // namespace kestrune
}  // namespace valtren
