/*
 * Builds a segmentation in two ways: by marking sentences inside a text already held, or by
 * growing text and sentences together. Both keep the last entry of tokenStarts equal to the text's
 * size, so the final span is a trailing gap which the next sentence splits or extends.
 */
#include "segmented_text.h"

#include <utility>

namespace valtren {
namespace kestrune {

SegmentedText::SegmentedText(std::string&& text) : text_(std::move(text)) {
  segmentation_.tokenStarts.back() = text_.size();
}

SegmentedText::SegmentedText(SegmentedText&& other) noexcept
    : text_(std::move(other.text_)), segmentation_(std::move(other.segmentation_)) {}

SegmentedText& SegmentedText::operator=(SegmentedText&& other) noexcept {
  text_ = std::move(other.text_);
  segmentation_ = std::move(other.segmentation_);
  return *this;
}

void SegmentedText::markSentence(const std::string_view* first, const std::string_view* last, const char* sentenceEnd) {
  auto& ts = segmentation_.tokenStarts;
  const char* base = text_.data();
  // Drops the text's end, which goes back in last. Marking "ab " and "cd" in "ab cd" turns starts
  // {0, 5} into {0, 0, 3, 5, 5} and gaps {0} into {0, 3}.
  ts.pop_back();
  for(const std::string_view* v = first; v != last; ++v)
    ts.push_back(static_cast<std::size_t>(v->data() - base));
  segmentation_.gaps.push_back(ts.size());
  const char* end = first == last ? sentenceEnd : (last - 1)->data() + (last - 1)->size();
  ts.push_back(static_cast<std::size_t>(end - base));
  ts.push_back(text_.size());
}

void SegmentedText::addSentence(std::string_view gap, const std::string_view* first, const std::string_view* last) {
  auto& ts = segmentation_.tokenStarts;
  text_.append(gap.data(), gap.size());
  // Stretches the trailing span over the new bytes, so anything from an earlier appendTrailingGap
  // stays in this gap.
  ts.back() = text_.size();
  // Appending piece by piece gives the same bytes for consecutive pieces and keeps the offsets
  // true to the text for pieces that are not.
  for(const std::string_view* v = first; v != last; ++v) {
    text_.append(v->data(), v->size());
    ts.push_back(text_.size());
  }
  // The last start ends the sentence and also opens the new trailing gap.
  segmentation_.gaps.push_back(ts.size() - 1);
  ts.push_back(text_.size());
}

void SegmentedText::appendTrailingGap(std::string_view bytes) {
  text_.append(bytes.data(), bytes.size());
  segmentation_.tokenStarts.back() = text_.size();
}

std::vector<ByteRange> SegmentedText::wordRanges(std::size_t sentence) const {
  std::vector<ByteRange> out;
  std::size_t n = numWords(sentence);
  out.reserve(n);
  for(std::size_t i = 0; i < n; ++i)
    out.push_back(wordRange(sentence, i));
  return out;
}

}  // namespace kestrune
}  // namespace valtren
