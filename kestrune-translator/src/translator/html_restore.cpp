#include "html.h"

#include "character_reference.h"

#include "response.h"

#include "common/logging.h"

#include <cctype>
#include <deque>
#include <locale>
#include <sstream>
#include <string_view>

namespace valtren {
namespace kestrune {

namespace {

typedef HTML::TagStack TagStack;

// Rebuilds one gap or word with the tags that close and open at its start. Closing tags go
// before its leading whitespace until an opening tag with text has been placed, everything else
// after it; all tags come before the first other byte. Kept as four appended parts so that a
// long gap with many tags costs linear time.
class TokenBuilder {
public:
  // Starts on `range` of `whole`; the whole text decides whether an "&" begins a character
  // reference, which may be split over several pieces.
  void reset(std::string_view whole, ByteRange range) {
    head_.clear();
    whitespace_.clear();
    tags_.clear();
    rest_.clear();
    untouched_ = true;
    std::string_view bytes = whole.substr(range.begin, range.size());
    std::size_t ws = 0;
    while(ws < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[ws])))
      ++ws;
    whitespace_.assign(bytes.data(), ws);
    for(std::size_t i = range.begin + ws; i < range.end; ++i) {
      char c = whole[i];
      switch(c) {
        // A reference the scanner left undecoded ("&#39;", "&eacute;") is markup already.
        case '&': rest_ += startsCharacterReference(whole.substr(i)) ? "&" : "&amp;"; break;
        case '<': rest_ += "&lt;"; break;
        case '>': rest_ += "&gt;"; break;
        default: rest_ += c;
      }
    }
  }

  void transition(const TagStack& from, const TagStack& to) {
    std::size_t i = 0;
    while(i < from.size() && i < to.size() && from[i] == to[i])
      ++i;
    for(std::size_t j = from.size(); j-- > i;) {
      const HTML::Tag* tag = from[j];
      if(tag->kind != HTML::Element)
        continue;
      std::string& out = untouched_ ? head_ : tags_;
      out += "</";
      out += tag->name;
      out += '>';
    }
    for(std::size_t j = i; j < to.size(); ++j) {
      const HTML::Tag* tag = to[j];
      std::size_t before = tags_.size();
      switch(tag->kind) {
        case HTML::Element:
        case HTML::VoidElement:
          tags_ += '<';
          tags_ += tag->name;
          tags_ += tag->attributes;
          tags_ += '>';
          tags_ += tag->data;
          break;
        case HTML::Comment:
          tags_ += "<!--";
          tags_ += tag->data;
          tags_ += "-->";
          break;
        case HTML::Instruction:
          tags_ += "<?";
          tags_ += tag->data;
          tags_ += "?>";
          break;
        case HTML::InsertedSpace: {
          // The blank line extraction added at a block boundary makes way for the tags.
          std::size_t at = whitespace_.find("\n\n");
          if(at != std::string::npos)
            whitespace_.erase(at, 2);
          break;
        }
      }
      if(tags_.size() != before)
        untouched_ = false;
    }
  }

  void appendTo(std::string& out) const {
    out += head_;
    out += whitespace_;
    out += tags_;
    out += rest_;
  }

private:
  std::string head_;        // closing tags placed before the whitespace
  std::string whitespace_;  // the leading whitespace
  std::string tags_;        // tags placed after the whitespace
  std::string rest_;        // the escaped remainder
  bool untouched_ = true;
};

// Rebuilt gap and word texts, one per span in text order, kept in one buffer.
class Pieces {
public:
  explicit Pieces(std::size_t count) { ends_.reserve(count); }
  void add(const TokenBuilder& builder) {
    builder.appendTo(buffer_);
    ends_.push_back(buffer_.size());
  }
  std::string_view operator[](std::size_t j) const {
    std::size_t begin = j ? ends_[j - 1] : 0;
    return std::string_view(buffer_).substr(begin, ends_[j] - begin);
  }

private:
  std::string buffer_;
  std::vector<std::size_t> ends_;
};

bool hasAlignments(const Response& response) {
  const SegmentedText& target = response.target;
  if(target.numSentences() == 0)
    return true;
  if(response.alignments.size() < target.numSentences() || response.source.numSentences() != target.numSentences())
    return false;
  for(std::size_t k = 0; k < target.numSentences(); ++k) {
    const Alignment& a = response.alignments[k];
    if(a.size() != target.numWords(k))
      return false;
    for(const auto& row : a)
      if(row.size() != response.source.numWords(k))
        return false;
  }
  return true;
}

// Gathers rebuilt gap and word texts (one per span, in text order) into a segmented text.
SegmentedText collect(const SegmentedText& shape, const Pieces& pieces) {
  SegmentedText out;
  const auto& gaps = shape.segmentation().gaps;
  std::vector<std::string_view> words;
  for(std::size_t k = 0; k < shape.numSentences(); ++k) {
    words.clear();
    for(std::size_t j = gaps[k] + 1; j < gaps[k + 1]; ++j)
      words.emplace_back(pieces[j]);
    out.addSentence(pieces[gaps[k]], words);
  }
  out.appendTrailingGap(pieces[gaps.back()]);
  return out;
}

std::string formatNumber(float value) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << value;
  return os.str();
}

bool isPrefix(const TagStack& prefix, const TagStack& of) {
  if(prefix.size() > of.size())
    return false;
  for(std::size_t i = 0; i < prefix.size(); ++i)
    if(prefix[i] != of[i])
      return false;
  return true;
}

}  // namespace

void HTML::restore(Response& response) {
  if(spans_.empty())
    return;
  if(!hasAlignments(response))
    ABORT("Response object does not contain alignments. TranslationModel or ResponseOptions is misconfigured?");

  const SegmentedText& source = response.source;
  const SegmentedText& target = response.target;
  const std::size_t lastSpan = spans_.size() - 1;

  // Source: every gap and word enters the markup spans that begin before its end.
  std::vector<std::size_t> sourceSpans(source.numSpans());
  Pieces pieces(source.numSpans());
  TokenBuilder builder;
  {
    std::size_t cursor = 0;
    std::size_t previous = 0;
    for(std::size_t j = 0; j < source.numSpans(); ++j) {
      ByteRange range = source.span(j);
      builder.reset(source.text(), range);
      builder.transition(spans_[previous].tags, spans_[cursor].tags);
      previous = cursor;
      const bool trailing = j + 1 == source.numSpans();
      while(cursor < lastSpan && (trailing || spans_[cursor + 1].begin < range.end)) {
        ++cursor;
        builder.transition(spans_[previous].tags, spans_[cursor].tags);
        previous = cursor;
      }
      sourceSpans[j] = previous;
      pieces.add(builder);
    }
  }

  // Target words: each takes the markup of one source word of its sentence.
  const auto& sourceGaps = source.segmentation().gaps;
  const auto& targetGaps = target.segmentation().gaps;
  const std::string& delimiters = tagSets_.wordDelimiters;
  auto isDelimiter = [&](char c) { return delimiters.find(c) != std::string::npos; };
  std::vector<std::size_t> targetSpans(target.numSpans());
  for(std::size_t k = 0; k < target.numSentences(); ++k) {
    const std::size_t n = target.numWords(k);
    const std::size_t m = source.numWords(k);
    targetSpans[targetGaps[k]] = sourceSpans[sourceGaps[k]];
    if(n == 0)
      continue;
    if(m == 0) {  // nothing to align with: the words take the gap's markup
      for(std::size_t t = 0; t < n; ++t)
        targetSpans[targetGaps[k] + 1 + t] = sourceSpans[sourceGaps[k]];
      continue;
    }
    const Alignment& a = response.alignments[k];
    std::vector<std::size_t> choice(n, 0);
    for(std::size_t t = 0; t + 1 < n; ++t)
      for(std::size_t s = 1; s < m; ++s)
        if(a[t][s] > a[t][choice[t]])
          choice[t] = s;
    choice[n - 1] = m - 1;
    auto continues = [&](std::size_t t) {
      if(delimiters.empty())
        return false;
      std::string_view w = target.word(k, t), before = target.word(k, t - 1);
      return !w.empty() && !before.empty() && !isDelimiter(w.front()) && !isDelimiter(before.back());
    };
    auto stackOf = [&](std::size_t s) -> const TagStack& { return spans_[sourceSpans[sourceGaps[k] + 1 + s]].tags; };
    for(std::size_t t = 1; t + 1 < n; ++t) {
      if(!continues(t))
        continue;
      std::size_t cur = choice[t], prev = choice[t - 1];
      if(isPrefix(stackOf(prev), stackOf(cur)) || a[t][cur] >= a[t - 1][prev]) {
        for(std::size_t j = t; j > 0 && continues(j); --j)
          choice[j - 1] = cur;
      } else {
        choice[t] = prev;
      }
    }
    for(std::size_t t = 0; t < n; ++t)
      targetSpans[targetGaps[k] + 1 + t] = sourceSpans[sourceGaps[k] + 1 + choice[t]];
  }
  targetSpans[target.numSpans() - 1] = lastSpan;

  // Tag stacks of the target, with the quality tags inside the markup.
  std::vector<const TagStack*> stacks(target.numSpans());
  for(std::size_t j = 0; j < target.numSpans(); ++j)
    stacks[j] = &spans_[targetSpans[j]].tags;
  // Only words that get quality tags need stacks of their own.
  std::deque<TagStack> withQuality;  // stable addresses
  std::vector<TagStack*> own(target.numSpans(), nullptr);
  auto extend = [&](std::size_t j, Tag* tag) {
    if(!own[j]) {
      withQuality.push_back(*stacks[j]);
      own[j] = &withQuality.back();
      stacks[j] = own[j];
    }
    own[j]->push_back(tag);
  };
  if(!response.qualityScores.empty()) {
    for(std::size_t k = 0; k < target.numSentences() && k < response.qualityScores.size(); ++k) {
      const SentenceQuality& q = response.qualityScores[k];
      const std::size_t n = target.numWords(k);
      const std::size_t first = targetGaps[k] + 1;
      Tag* sentenceTag = makeTag(Tag{Element, "font",
                                     " x-kestrune-sentence-index=\"" + std::to_string(k) + "\" x-kestrune-sentence-score=\""
                                         + formatNumber(q.sentenceScore) + "\"",
                                     {}});
      for(std::size_t t = 0; t < n; ++t)
        extend(first + t, sentenceTag);
      for(std::size_t w = 0; w < q.wordTokenRanges.size() && w < q.wordScores.size(); ++w) {
        Tag* wordTag = makeTag(Tag{Element, "font",
                                   " x-kestrune-word-index=\"" + std::to_string(w) + "\" x-kestrune-word-score=\""
                                       + formatNumber(q.wordScores[w]) + "\"",
                                   {}});
        const ByteRange& r = q.wordTokenRanges[w];
        for(std::size_t t = r.begin; t < r.end && t < n; ++t)
          extend(first + t, wordTag);
      }
    }
  }

  // Target: markup no target word carries is emitted in source order before the first target
  // piece that comes after it.
  std::vector<bool> carried(spans_.size(), false);
  for(std::size_t s : targetSpans)
    carried[s] = true;
  Pieces targetPieces(target.numSpans());
  {
    const TagStack empty;
    const TagStack* current = &spans_[0].tags;
    std::size_t cursor = 0;
    for(std::size_t j = 0; j < target.numSpans(); ++j) {
      builder.reset(target.text(), target.span(j));
      for(; cursor < targetSpans[j]; ++cursor) {
        const Span& span = spans_[cursor];
        if(span.begin < span.end && carried[cursor])
          continue;
        builder.transition(*current, span.tags);
        current = &span.tags;
      }
      builder.transition(*current, *stacks[j]);
      current = stacks[j];
      if(j + 1 == target.numSpans())
        builder.transition(*stacks[j], empty);
      targetPieces.add(builder);
    }
  }

  SegmentedText restoredSource = collect(source, pieces);
  SegmentedText restoredTarget = collect(target, targetPieces);
  response.source = std::move(restoredSource);
  response.target = std::move(restoredTarget);
}

}  // namespace kestrune
}  // namespace valtren
