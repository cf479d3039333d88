#include "html.h"

#include "character_reference.h"

#include "response.h"

#include "common/logging.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <locale>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace valtren {
namespace kestrune {

namespace {

typedef HTML::TagStack TagStack;

// Rebuilds one gap or word with the tags that close and open in it. Every transition is placed at
// an offset into the bytes: where the markup stood in the source, or (for a target piece that is
// not a copy of its source piece) before or after its leading whitespace, so that a tag never
// lands inside a translated word. Offsets never move left, which keeps closing tags in front of
// the ones opened after them.
class TokenBuilder {
public:
  void reset(std::string_view bytes) {
    bytes_ = bytes;
    whitespace_ = 0;
    while(whitespace_ < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[whitespace_])))
      ++whitespace_;
    buffer_.clear();
    inserts_.clear();
    erased_.clear();
    blankLinesKnown_ = false;
    raw_.clear();
    last_ = 0;
  }

  std::size_t size() const { return bytes_.size(); }
  std::size_t whitespace() const { return whitespace_; }

  // Bytes [begin, end) are (part of) a blank line extraction added, where this piece is the source
  // or a copy of it; such a piece drops no other blank line.
  void eraseInserted(std::size_t begin, std::size_t end) {
    blankLinesKnown_ = true;
    if(begin < end)
      erased_.emplace_back(begin, end);
  }

  // The "&" at `offset` stands as written: it begins a reference the page decodes itself.
  // Offsets come in ascending order.
  void keepAmpersand(std::size_t offset) { raw_.push_back(offset); }

  // A squeezed place stood between whitespace in the source but lies at the end of this piece's
  // whitespace: a space follows what is inserted there, so the markup keeps a space on both sides.
  void transition(const TagStack& from, const TagStack& to, std::size_t closeAt, std::size_t openAt,
                  bool closeSqueezed = false, bool openSqueezed = false) {
    std::size_t i = 0;
    while(i < from.size() && i < to.size() && from[i] == to[i])
      ++i;
    for(std::size_t j = from.size(); j-- > i;) {
      const HTML::Tag* tag = from[j];
      if(tag->kind != HTML::Element)
        continue;
      std::string& out = begin(closeAt, closeSqueezed, true);
      out += "</";
      out += tag->name;
      out += '>';
      end();
    }
    for(std::size_t j = i; j < to.size(); ++j) {
      const HTML::Tag* tag = to[j];
      std::string& out = begin(openAt, openSqueezed, false);
      switch(tag->kind) {
        case HTML::Element:
        case HTML::VoidElement:
        case HTML::IgnoredElement:
          out += '<';
          out += tag->name;
          out += tag->attributes;
          out += '>';
          out += tag->data;
          if(tag->kind == HTML::IgnoredElement) {
            out += "</";
            out += tag->name;
            out += '>';
          }
          break;
        case HTML::Comment:
          out += "<!--";
          out += tag->data;
          out += "-->";
          break;
        case HTML::Instruction:
          out += "<?";
          out += tag->data;
          out += "?>";
          break;
        case HTML::InsertedSpace:
          if(!blankLinesKnown_)
            eraseBlankLine(std::max(openAt, last_));
          break;
      }
      end();
    }
  }

  void appendTo(std::string& out) {
    std::sort(erased_.begin(), erased_.end());
    std::size_t pos = 0, from = 0, e = 0, r = 0;
    auto emitUpTo = [&](std::size_t upTo) {
      for(; pos < upTo; ++pos) {
        while(e < erased_.size() && erased_[e].second <= pos)
          ++e;
        if(e < erased_.size() && erased_[e].first <= pos)
          continue;
        char c = bytes_[pos];
        switch(c) {
          case '&':
            while(r < raw_.size() && raw_[r] < pos)
              ++r;
            out += r < raw_.size() && raw_[r] == pos ? "&" : "&amp;";
            break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          default: out += c;
        }
      }
    };
    for(std::size_t i = 0; i < inserts_.size(); ++i) {
      const Insert& insert = inserts_[i];
      emitUpTo(insert.at);
      out.append(buffer_, from, insert.end - from);
      from = insert.end;
      if(insert.squeezed && (i + 1 == inserts_.size() || !inserts_[i + 1].squeezed) && insert.at > 0
         && std::isspace(static_cast<unsigned char>(bytes_[insert.at - 1])))
        out += bytes_[insert.at - 1];
    }
    emitUpTo(bytes_.size());
  }

private:
  std::string& begin(std::size_t at, bool squeezed, bool closing) {
    lastBefore_ = last_;
    mark_ = buffer_.size();
    at = std::min(std::max(at, last_), bytes_.size());
    // Closing what a squeezed place opened keeps it inside the spaces.
    if(closing && !inserts_.empty() && inserts_.back().squeezed && inserts_.back().at == at)
      squeezed = true;
    fresh_ = inserts_.empty() || inserts_.back().at != at || inserts_.back().squeezed != squeezed;
    if(fresh_)
      inserts_.push_back(Insert{at, mark_, squeezed});
    last_ = at;
    return buffer_;
  }
  void end() {
    if(buffer_.size() == mark_) {  // nothing written: the offset does not move
      if(fresh_)
        inserts_.pop_back();
      last_ = lastBefore_;
      return;
    }
    inserts_.back().end = buffer_.size();
  }

  bool erased(std::size_t at) const {
    for(const auto& e : erased_)
      if(at < e.second && e.first < at + 2)
        return true;
    return false;
  }

  // The blank line extraction added at a block boundary makes way for the tags: the one at `at`,
  // else the next one in the leading whitespace.
  void eraseBlankLine(std::size_t at) {
    for(std::size_t p = at; p + 1 < whitespace_; ++p) {
      if(bytes_[p] == '\n' && bytes_[p + 1] == '\n' && !erased(p)) {
        erased_.emplace_back(p, p + 2);
        return;
      }
    }
  }

  std::string_view bytes_;
  std::size_t whitespace_ = 0;
  std::string buffer_;                                       // inserted texts, one after another
  struct Insert {
    std::size_t at;   // offset into the bytes
    std::size_t end;  // end of its text in buffer_
    bool squeezed;
  };
  std::vector<Insert> inserts_;
  std::vector<std::pair<std::size_t, std::size_t>> erased_;  // erased blank lines, [begin, end)
  bool blankLinesKnown_ = false;
  std::vector<std::size_t> raw_;                             // offsets of "&"s kept as written
  std::size_t last_ = 0;
  std::size_t lastBefore_ = 0;
  std::size_t mark_ = 0;
  bool fresh_ = false;
};

// Rebuilt gap and word texts, one per span in text order, kept in one buffer.
class Pieces {
public:
  explicit Pieces(std::size_t count) { ends_.reserve(count); }
  void add(TokenBuilder& builder) {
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

// How an "&" of the plain text reads there: the reference it begins, else itself and the letters
// and digits after it.
std::string_view ampersandToken(std::string_view text) {
  std::size_t n = characterReferenceLength(text);
  if(n == 0)
    for(n = 1; n < text.size() && std::isalnum(static_cast<unsigned char>(text[n]));)
      ++n;
  return text.substr(0, n);
}

// Where a transition goes in a piece whose markup is taken from the source piece at `source`
// (`sourceWhitespace` its leading whitespace): source positions are kept where the piece is a
// copy of the source piece; otherwise a position inside the source's leading whitespace maps into
// the piece's own, one after it to the end of the piece's whitespace, and one before the source
// piece to its start (closing) or to the end of its whitespace (opening).
struct Placement {
  std::size_t source;
  std::size_t sourceWhitespace;
  bool copy;

  // Whether markup at `position` that no word carries needs a space after it here: it stood
  // between whitespace, or before the source piece altogether.
  bool squeezed(std::size_t position, const TokenBuilder& piece) const {
    if(copy || piece.whitespace() == 0 || position == source)
      return false;
    if(position < source)
      return true;
    std::size_t d = position - source;
    return d < sourceWhitespace && d >= piece.whitespace();
  }

  std::size_t at(std::size_t position, bool opening, const TokenBuilder& piece) const {
    if(position < source)
      return opening && !copy ? piece.whitespace() : 0;
    std::size_t d = position - source;
    if(copy)
      return std::min(d, piece.size());
    if(d == 0)  // at the start: inside the whitespace only for an element that encloses it
      return opening && sourceWhitespace == 0 ? piece.whitespace() : 0;
    return d >= sourceWhitespace ? piece.whitespace() : std::min(d, piece.whitespace());
  }
};

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for(char& c : out)
    if(c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Has a letter or digit (any byte above 0x7F counts as a letter).
bool isWordLike(std::string_view piece) {
  for(unsigned char c : piece)
    if(std::isalnum(c) || c >= 0x80)
      return true;
  return false;
}

std::size_t leadingWhitespace(std::string_view bytes) {
  std::size_t n = 0;
  while(n < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[n])))
    ++n;
  return n;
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
  // A transition into the markup of span `to`: closing where the span before it ended, opening
  // where it begins.
  auto transitionInto = [&](TokenBuilder& builder, const Placement& place, const TagStack& fromTags, std::size_t to,
                            const TagStack& toTags, bool uncarried) {
    const std::size_t closing = to ? spans_[to - 1].end : 0, opening = spans_[to].begin;
    builder.transition(fromTags, toTags, place.at(closing, false, builder), place.at(opening, true, builder),
                       uncarried && place.squeezed(closing, builder), uncarried && place.squeezed(opening, builder));
  };

  // The blank lines extraction added, in the plain text; a piece that holds (part of) one drops it
  // there.
  std::vector<ByteRange> inserted;
  for(const Span& span : spans_)
    if(!span.tags.empty() && span.tags.back()->kind == InsertedSpace)
      inserted.push_back({span.begin, span.begin + 2});
  auto eraseInsertedIn = [&](TokenBuilder& builder, ByteRange range) {
    builder.eraseInserted(0, 0);  // none here, if none lies in the range
    auto it = std::lower_bound(inserted.begin(), inserted.end(), range.begin,
                               [](const ByteRange& r, std::size_t at) { return r.end <= at; });
    for(; it != inserted.end() && it->begin < range.end; ++it)
      builder.eraseInserted(std::max(it->begin, range.begin) - range.begin, std::min(it->end, range.end) - range.begin);
  };

  // Source: every gap and word enters the markup spans that begin before its end, each at the
  // place it stood.
  std::vector<std::size_t> sourceSpans(source.numSpans());
  Pieces pieces(source.numSpans());
  TokenBuilder builder;
  {
    std::size_t cursor = 0;
    auto raw = rawAmpersands_.begin();
    for(std::size_t j = 0; j < source.numSpans(); ++j) {
      ByteRange range = source.span(j);
      builder.reset(source.view(range));
      eraseInsertedIn(builder, range);
      for(; raw != rawAmpersands_.end() && *raw < range.end; ++raw)
        if(*raw >= range.begin)
          builder.keepAmpersand(*raw - range.begin);
      const Placement place{range.begin, builder.whitespace(), true};
      const bool trailing = j + 1 == source.numSpans();
      while(cursor < lastSpan && (trailing || spans_[cursor + 1].begin < range.end)) {
        ++cursor;
        transitionInto(builder, place, spans_[cursor - 1].tags, cursor, spans_[cursor].tags, false);
      }
      sourceSpans[j] = cursor;
      pieces.add(builder);
    }
  }

  // Target words: each takes the markup of one source word of its sentence.
  const auto& sourceGaps = source.segmentation().gaps;
  const auto& targetGaps = target.segmentation().gaps;
  const std::string& delimiters = tagSets_.wordDelimiters;
  auto isDelimiter = [&](char c) { return delimiters.find(c) != std::string::npos; };
  std::vector<std::size_t> sourcePiece(target.numSpans());  // the source gap or word each follows
  std::vector<bool> continuesWord(target.numSpans(), false);  // a later piece of a written word
  // An inline element whose text the alignment gives no target word would come out empty: it
  // takes the target word drawn most strongly to its text instead (a whole written word, and
  // only one whose markup it merely extends), so the translation of its text stays inside it.
  auto keepInlineElements = [&](std::size_t k, std::size_t n, std::size_t m, const Alignment& a,
                                std::vector<std::size_t>& choice, const auto& continues, const auto& stackOf) {
    std::unordered_set<const Tag*> carried;
    for(std::size_t t = 0; t < n; ++t)
      carried.insert(stackOf(choice[t]).begin(), stackOf(choice[t]).end());
    for(std::size_t s = 0; s + 1 < m; ++s) {
      for(const Tag* tag : stackOf(s)) {
        if(carried.count(tag) || tag->kind != Element || !tagSets_.inlineElements.count(lowerCase(tag->name)))
          continue;
        std::size_t bestT = n, bestS = m;
        float best = 0.f;
        for(std::size_t t = 0; t + 1 < n; ++t) {
          if(!isWordLike(target.word(k, t)))
            continue;
          for(std::size_t s2 = 0; s2 + 1 < m; ++s2) {
            const TagStack& into = stackOf(s2);
            if(std::find(into.begin(), into.end(), tag) == into.end() || !isPrefix(stackOf(choice[t]), into))
              continue;
            if(a[t][s2] > best) {
              best = a[t][s2];
              bestT = t;
              bestS = s2;
            }
          }
        }
        if(bestT == n)
          continue;
        std::size_t first = bestT, last = bestT;
        while(first > 0 && continues(first))
          --first;
        while(last + 2 < n && continues(last + 1))
          ++last;
        bool fits = true;  // every piece of the word must keep its own markup inside
        for(std::size_t t = first; t <= last; ++t)
          fits = fits && isPrefix(stackOf(choice[t]), stackOf(bestS));
        if(!fits)
          continue;
        for(std::size_t t = first; t <= last; ++t)
          choice[t] = bestS;
        carried.insert(stackOf(bestS).begin(), stackOf(bestS).end());
      }
    }
  };
  for(std::size_t k = 0; k < target.numSentences(); ++k) {
    const std::size_t n = target.numWords(k);
    const std::size_t m = source.numWords(k);
    sourcePiece[targetGaps[k]] = sourceGaps[k];
    if(n == 0)
      continue;
    if(m == 0) {  // nothing to align with: the words take the gap's markup
      for(std::size_t t = 0; t < n; ++t)
        sourcePiece[targetGaps[k] + 1 + t] = sourceGaps[k];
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
      if(stackOf(prev) == stackOf(cur))
        continue;  // the pieces carry the same markup already
      if(cur == prev + 1 && target.word(k, t) == source.word(k, cur) && target.word(k, t - 1) == source.word(k, prev))
        continue;  // copied as written, the word keeps its markup as it stood
      if(isPrefix(stackOf(prev), stackOf(cur)) || a[t][cur] >= a[t - 1][prev]) {
        for(std::size_t j = t; j > 0 && continues(j); --j)
          choice[j - 1] = cur;
      } else {
        choice[t] = prev;
      }
    }
    keepInlineElements(k, n, m, a, choice, continues, stackOf);
    for(std::size_t t = 0; t < n; ++t) {
      sourcePiece[targetGaps[k] + 1 + t] = sourceGaps[k] + 1 + choice[t];
      continuesWord[targetGaps[k] + 1 + t] = t > 0 && t + 1 < n && continues(t);
    }
  }
  sourcePiece[target.numSpans() - 1] = source.numSpans() - 1;
  std::vector<std::size_t> targetSpans(target.numSpans());
  for(std::size_t j = 0; j < target.numSpans(); ++j)
    targetSpans[j] = sourceSpans[sourcePiece[j]];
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
  // An "&" of the translation stays as written where the source has the same reference as written
  // (the model copied it); every other one is text.
  std::unordered_set<std::string_view> rawTokens;
  for(std::size_t p : rawAmpersands_)
    if(p < source.text().size())
      rawTokens.insert(ampersandToken(std::string_view(source.text()).substr(p)));
  Pieces targetPieces(target.numSpans());
  {
    const TagStack empty;
    const TagStack* current = &spans_[0].tags;
    std::size_t cursor = 0;
    const std::string_view text = target.text();
    for(std::size_t j = 0; j < target.numSpans(); ++j) {
      ByteRange range = target.span(j);
      builder.reset(target.view(range));
      const ByteRange from = source.span(sourcePiece[j]);
      const std::string_view model = source.view(from);
      const Placement place{from.begin, leadingWhitespace(model), model == target.view(range)};
      if(place.copy) {  // a copy reads as its source piece did
        eraseInsertedIn(builder, from);
        auto raw = std::lower_bound(rawAmpersands_.begin(), rawAmpersands_.end(), from.begin);
        for(; raw != rawAmpersands_.end() && *raw < from.end; ++raw)
          builder.keepAmpersand(*raw - from.begin);
      } else if(!rawTokens.empty()) {
        for(std::size_t p = range.begin; p < range.end; ++p)
          if(text[p] == '&' && rawTokens.count(ampersandToken(text.substr(p))))
            builder.keepAmpersand(p - range.begin);
      }
      // Markup no word carries waits for the next written word rather than splitting one (unless
      // the piece is a copy, which keeps the source's markup as it stood).
      const bool wait = continuesWord[j] && !place.copy;
      for(; !wait && cursor < targetSpans[j]; ++cursor) {
        const Span& span = spans_[cursor];
        if(span.begin < span.end && carried[cursor])
          continue;
        transitionInto(builder, place, *current, cursor, span.tags, true);
        current = &span.tags;
      }
      transitionInto(builder, place, *current, targetSpans[j], *stacks[j], false);
      current = stacks[j];
      if(j + 1 == target.numSpans())
        builder.transition(*stacks[j], empty, builder.size(), builder.size());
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
