/*
 * Turns markup into plain text and a list of spans, each holding the stack of tags open over its
 * piece of text. One loop reads scanner tokens: tags change the stack, text is appended to the
 * output, and anything without text of its own leaves a zero-width span at the current position.
 * Element boundaries only set flags, which the next text token turns into a paragraph break or a
 * space. Unbalanced or cut-off markup aborts, and by then the caller's string has already been
 * overwritten.
 */
#include "html.h"

#include "character_reference.h"
#include "markup_scanner.h"

#include "common/logging.h"

#include <cctype>
#include <string_view>
#include <utility>

namespace valtren {
namespace kestrune {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte characters pass
// through untouched.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  for(char& c : out)
    if(c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(const std::set<std::string>& set, const std::string& name) { return set.count(name) != 0; }

// Values are re-emitted between double quotes: a double quote (possible in a single-quoted or
// unquoted value) and a bare "&" are escaped; references already in the value stay as written,
// so a well-formed double-quoted value comes back byte for byte.
void appendAttribute(HTML::Tag& tag, std::string_view name, std::string_view value) {
  std::string& out = tag.attributes;
  out += ' ';
  out.append(name.data(), name.size());
  out += "=\"";
  for(std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // For example, the value a&b"c&lt; becomes a&amp;b&quot;c&lt;, its last reference being kept.
    if(c == '"')
      out += "&quot;";
    else if(c == '&' && !startsCharacterReference(value.substr(i)))
      out += "&amp;";
    else
      out += c;
  }
  out += '"';
}

// Reads on to the closing tag that matches an already opened element and stores the source between
// them in tag.data. `name` must be in lower case, as it is compared with lowered tag names. The
// closing tag is consumed here, so extract() never sees it and must pop the element itself.
void consumeIgnoredTag(MarkupScanner& scanner, HTML::Tag& tag, const std::string& name) {
  MarkupScanner::Token token;
  for(;;) {
    token = scanner.next();
    if(token == MarkupScanner::Error)
      ABORT("HTML parse error");
    if(token == MarkupScanner::EndOfInput)
      ABORT("Did not find closing tag </{}>", name);
    if(token != MarkupScanner::Attribute)
      break;
    appendAttribute(tag, scanner.attribute(), scanner.value());
  }
  // The first token that is not an attribute starts the content. The loop below examines it before
  // asking for another, so an element closed at once gets empty data.
  const char* dataStart = scanner.start();
  // Only tags of the same name count. In <code>a<code>b</code>c</code> the depth goes 1, 2, 1, 0,
  // and the data is a<code>b</code>c.
  std::size_t depth = 1;
  for(;; token = scanner.next()) {
    switch(token) {
      case MarkupScanner::Error: ABORT("HTML parse error");
      case MarkupScanner::EndOfInput: ABORT("Did not find closing tag </{}>", name);
      case MarkupScanner::TagStart:
        if(lowerCase(scanner.tag()) == name)
          ++depth;
        break;
      case MarkupScanner::TagEnd:
        if(lowerCase(scanner.tag()) == name && --depth == 0) {
          tag.data.assign(dataStart, scanner.start() - dataStart);
          return;
        }
        break;
      default: break;
    }
  }
}

}  // namespace

std::string toString(const HTML::Tag* tag) {
  if(!tag)
    return "[nullptr]";
  switch(tag->kind) {
    case HTML::Element: return "<" + tag->name + tag->attributes + ">";
    case HTML::VoidElement: return "<" + tag->name + tag->attributes + "/>";
    case HTML::IgnoredElement: return "<" + tag->name + tag->attributes + ">" + tag->data + "</" + tag->name + ">";
    case HTML::Comment: return "<!--" + tag->data + "-->";
    case HTML::Instruction: return "<?" + tag->data + "?>";
    case HTML::InsertedSpace: return "[inserted space]";
  }
  return "[Unknown tag type]";
}

std::string toString(const HTML::TagStack& stack) {
  std::string out;
  for(std::size_t i = 0; i < stack.size(); ++i) {
    if(i)
      out += ' ';
    out += toString(stack[i]);
  }
  return out;
}

HTML::HTML(std::string& source, bool processMarkup) : HTML(source, processMarkup, TagSets()) {}

HTML::HTML(std::string& source, bool processMarkup, TagSets&& tagSets) : tagSets_(std::move(tagSets)) {
  if(processMarkup)
    extract(source);
}

// The pointer stays valid as long as this object, since appending to a deque does not move its
// elements.
HTML::Tag* HTML::makeTag(Tag&& tag) {
  pool_.push_back(std::move(tag));
  return &pool_.back();
}

void HTML::extract(std::string& source) {
  // The scanner's views point into this string, so it must live until the loop returns. A
  // moved-from string has an unspecified value, hence the clear() before reuse.
  const std::string markup = std::move(source);
  source.clear();
  std::string& text = source;
  text.reserve(markup.size());

  MarkupScanner scanner(markup);
  TagStack stack;
  bool blockBreak = false;
  bool inlineSpace = false;
  Tag* current = nullptr;
  // This empty span and the one pushed at the end of input carry no tags, so the list starts and
  // ends outside every element.
  spans_.push_back(Span{0, 0, {}});
  auto pushPosition = [&] { spans_.push_back(Span{text.size(), text.size(), stack}); };
  const std::string& delimiters = tagSets_.wordDelimiters;
  auto isDelimiter = [&](char c) { return delimiters.find(c) != std::string::npos; };
  // Elements that are not inline ask for a break, inline ones for a space, in-word ones for
  // neither: with the default sets <br> breaks, <b> spaces and <wbr> leaves a word whole. Nothing
  // is written yet, so a boundary with no text after it adds nothing.
  auto noteBoundary = [&](const std::string& name) {
    if(!contains(tagSets_.inlineElements, name))
      blockBreak = true;
    else if(!contains(tagSets_.inWordElements, name))
      inlineSpace = true;
  };

  for(;;) {
    MarkupScanner::Token token = scanner.next();
    switch(token) {
      case MarkupScanner::TagStart: {
        std::string name = lowerCase(scanner.tag());
        Tag* tag = makeTag(Tag{contains(tagSets_.voidElements, name) ? VoidElement : Element,
                               std::string(scanner.tag()), {}, {}});
        stack.push_back(tag);
        // A void element has no closing tag to pop it, so it is on the stack just long enough to
        // be recorded.
        if(tag->kind == VoidElement) {
          pushPosition();
          stack.pop_back();
        }
        if(contains(tagSets_.ignoredElements, name)) {
          consumeIgnoredTag(scanner, *tag, name);
          tag->kind = IgnoredElement;
          pushPosition();
          // If the name is also in the void set, the tag was popped above; the comparison keeps
          // its parent from being popped instead.
          if(!stack.empty() && stack.back() == tag)
            stack.pop_back();
        }
        // Ignored elements count as boundaries too: with the default sets, "run <code>x</code>
        // now" reads "run \n\n now".
        noteBoundary(name);
        current = tag;
        break;
      }
      case MarkupScanner::TagEnd: {
        std::string name = lowerCase(scanner.tag());
        if(contains(tagSets_.voidElements, name))
          break;
        if(stack.empty())
          ABORT("Encountered more closing tags ({}) than opening tags", scanner.tag());
        if(lowerCase(stack.back()->name) != name)
          ABORT("Encountered unexpected closing tag </{}>, stack is {}", scanner.tag(), toString(stack));
        // Every span pushed while an element is open includes its tag, so looking at the last span
        // is enough. The comparison is by pointer, so another element of the same name does not
        // count.
        bool hasPlace = false;
        if(!spans_.empty()) {
          const TagStack& last = spans_.back().tags;
          for(auto it = last.rbegin(); it != last.rend() && !hasPlace; ++it)
            hasPlace = *it == stack.back();
        }
        if(!hasPlace)
          pushPosition();  // an element without text of its own keeps a place
        stack.pop_back();
        noteBoundary(name);
        break;
      }
      case MarkupScanner::Attribute:
        if(current)
          appendAttribute(*current, scanner.attribute(), scanner.value());
        break;
      case MarkupScanner::Text: {
        std::string_view value = scanner.value();
        if(blockBreak) {
          // Block boundaries separate the words on either side, however short the text before.
          bool endsWithBreak = text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0;
          // <p>a</p><p>b</p> gives "a\n\nb" with a at 0 to 1, the inserted tag at 1 and b at 3 to
          // 4. The break itself lies in no text span.
          if(!text.empty() && !endsWithBreak) {
            stack.push_back(makeTag(Tag{InsertedSpace, {}, {}, {}}));
            pushPosition();
            text += "\n\n";
            stack.pop_back();
          }
          blockBreak = false;
        }
        if(inlineSpace) {
          // a<b>c</b> becomes "a c". After a paragraph break the text ends in a newline, which is
          // a default delimiter, so no space follows it.
          if(tagSets_.spaceAtInlineBoundaries && !delimiters.empty() && !text.empty() && !value.empty()
             && !isDelimiter(value.front()) && !isDelimiter(text.back()))
            text += ' ';
          inlineSpace = false;
        }
        // Taken after any break or space was added, so the span covers the token's own text alone.
        std::size_t begin = text.size();
        if(!scanner.decoded() && !value.empty() && value.front() == '&')
          rawAmpersands_.push_back(begin);
        text.append(value.data(), value.size());
        spans_.push_back(Span{begin, text.size(), stack});
        break;
      }
      case MarkupScanner::Data:
        if(current)
          current->data.assign(scanner.value().data(), scanner.value().size());
        break;
      case MarkupScanner::CommentStart:
      case MarkupScanner::InstructionStart: {
        Tag* tag = makeTag(Tag{token == MarkupScanner::CommentStart ? Comment : Instruction, {}, {}, {}});
        stack.push_back(tag);
        pushPosition();
        stack.pop_back();
        // The Data token that follows fills this tag. Comments and instructions set no boundary
        // flag, so a<!--x-->b stays "ab".
        current = tag;
        break;
      }
      case MarkupScanner::CommentEnd:
      case MarkupScanner::InstructionEnd: current = nullptr; break;
      case MarkupScanner::EndOfInput:
        // A cut-off tag, an unclosed comment or a NUL byte would otherwise drop the rest silently.
        if(!scanner.endedCleanly())
          ABORT("HTML parse error");
        if(!stack.empty())
          ABORT("Not all tags were closed: {}", toString(stack));
        pushPosition();
        return;
      case MarkupScanner::Error: ABORT("HTML parse error");
      default: ABORT("Unsupported scanner token type");
    }
  }
}

}  // namespace kestrune
}  // namespace valtren
