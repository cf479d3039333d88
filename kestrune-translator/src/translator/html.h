#pragma once

// The markup of one request: extraction turns an HTML fragment into plain text plus spans that
// record the open tags over every piece of it; restore() puts the markup back into the source and,
// through the word alignments, into the target of the Response.

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace valtren {
namespace kestrune {

struct Response;

class HTML {
public:
  struct TagSets {
    std::set<std::string> voidElements{"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr",
                                       "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
    std::set<std::string> inlineElements{"abbr", "a", "b", "em", "i", "kbd", "mark", "math", "output", "q", "ruby", "small",
                                         "span", "strong", "sub", "sup", "time", "u", "var", "wbr", "ins", "del", "img"};
    std::set<std::string> inWordElements{"wbr"};
    std::set<std::string> ignoredElements{"code", "kbd", "samp", "var", "dir", "acronym", "math"};
    std::string wordDelimiters{"\n ,.(){}[]"};
    bool spaceAtInlineBoundaries = true;
  };

  enum TagKind : int {
    Element = 0,
    VoidElement = 1,
    Comment = 2,
    Instruction = 3,
    InsertedSpace = 4,
    // Its content is not translated: restored where it stood, opening tag, content and closing
    // tag together, so that no text of the translation lands inside it.
    IgnoredElement = 5,
  };

  struct Tag {
    TagKind kind = Element;
    std::string name;        // as written
    std::string attributes;  // ` name="value"` for each attribute, values escaped for double quotes
    std::string data;        // comment or instruction text, raw-text content, an ignored element's source
  };

  typedef std::vector<Tag*> TagStack;  // outermost first

  struct Span {
    std::size_t begin;
    std::size_t end;
    TagStack tags;
  };

  // With processMarkup, `source` is replaced by its plain text; without, nothing changes.
  HTML(std::string& source, bool processMarkup);
  HTML(std::string& source, bool processMarkup, TagSets&& tagSets);
  HTML(const HTML&) = delete;
  HTML& operator=(const HTML&) = delete;

  // Puts the markup back into response.source and response.target; needs an alignment for
  // every sentence unless markup processing was off.
  void restore(Response& response);

  Tag* makeTag(Tag&& tag);

  const std::vector<Span>& spans() const { return spans_; }
  // Plain-text positions of the "&"s that stood as written in the markup (references the scanner
  // does not decode); every other "&" of the plain text was "&amp;". Ascending.
  const std::vector<std::size_t>& rawAmpersands() const { return rawAmpersands_; }
  const TagSets& tagSets() const { return tagSets_; }

private:
  void extract(std::string& source);

  TagSets tagSets_;
  std::vector<Span> spans_;
  std::vector<std::size_t> rawAmpersands_;
  std::deque<Tag> pool_;  // records never move, so spans hold plain pointers
};

// The printed forms used in messages.
std::string toString(const HTML::Tag* tag);
std::string toString(const HTML::TagStack& stack);

}  // namespace kestrune
}  // namespace valtren
