// Markup through extraction and restoration with a translation that gives every sentence back
// word for word (alignments on the diagonal), the plain text cut into sentences and words at
// positions drawn from the input, the way a subword vocabulary cuts.
// - Odd first byte: the input is a program that writes well-formed markup of the form
//   restoration writes (double-quoted attributes, "&amp;", "&lt;" and "&gt;" in text, no space
//   that extraction would add at an inline boundary). Both restored texts must be that markup,
//   byte for byte.
// - Even first byte: the input up to a 0xFF byte is markup as it comes. Where extraction accepts
//   it, both restored texts must be the same, extracting the restored markup must give the same
//   plain text, and restoring that again must give it back unchanged.

#include "html.h"
#include "response.h"

#include "fuzz_support.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using valtren::kestrune::Alignment;
using valtren::kestrune::HTML;
using valtren::kestrune::Response;
using valtren::kestrune::SegmentedText;

class Bytes {
public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Chunk {
  const char* markup;
  const char* plain;  // what extraction makes of it
};
// Raw references are numeric or "&eacute;", and a decoded "&" is never followed by "#" or
// "eacute;", so no reference of the plain text could have been either.
const Chunk kTexts[] = {
    {"Hello", "Hello"},
    {" world", " world"},
    {".", "."},
    {" ", " "},
    {"\n", "\n"},
    {"\n  ", "\n  "},
    {"x = 1;", "x = 1;"},
    {" Dr. Who came. ", " Dr. Who came. "},
    {"&amp;", "&"},
    {"&amp;lt;b&amp;gt;", "&lt;b&gt;"},
    {"a=1&amp;amp;b=2", "a=1&amp;b=2"},
    {" &lt;tag&gt; ", " <tag> "},
    {"Caf&eacute;", "Caf&eacute;"},
    {"&#39;q&#39;", "&#39;q&#39;"},
    {"\t", "\t"},
    {"Save", "Save"},
    {"!", "!"},
};

struct Element {
  const char* open;
  const char* name;
  bool inlineElement;
};
const Element kElements[] = {
    {"<b>", "b", true},
    {"<i>", "i", true},
    {"<a href=\"/x?a=1&amp;b=2\">", "a", true},
    {"<span class=\"k\">", "span", true},
    {"<p>", "p", false},
    {"<DIV id=\"m\">", "DIV", false},
    {"<pre>", "pre", false},
    {"<li>", "li", false},
};

struct Unit {
  const char* markup;
  bool inlineBoundary;  // sets a pending inline space, as an inline element does
};
const Unit kUnits[] = {
    {"<br>", false},
    {"<img src=\"x.png\">", true},
    {"<wbr>", false},
    {"<!-- note -->", false},
    {"<?pi x?>", false},
    {"<kbd>S</kbd>", true},
    {"<code class=\"c\">a<b>c</b></code>", false},
    {"<script>if (a<b) f();</script>", false},
};

bool isDelimiter(char c) { return std::strchr("\n ,.(){}[]", c) != nullptr && c != '\0'; }

// Writes markup from the program; the markup needs no inline space where text meets text.
std::string writeMarkup(Bytes& program) {
  std::string out;
  std::vector<const Element*> open;
  bool inlinePending = false;
  char lastPlain = 0;  // 0: no plain text yet
  for(std::size_t steps = 0; steps < 64 && !program.done(); ++steps) {
    std::uint8_t op = program.next();
    switch(op % 4) {
      case 0: {
        const Chunk& c = kTexts[program.next() % (sizeof(kTexts) / sizeof(kTexts[0]))];
        if(inlinePending && lastPlain && !isDelimiter(c.plain[0]) && !isDelimiter(lastPlain))
          out += ' ', lastPlain = ' ';
        inlinePending = false;
        out += c.markup;
        lastPlain = c.plain[std::strlen(c.plain) - 1];
        break;
      }
      case 1:
        if(open.size() < 6) {
          const Element& e = kElements[program.next() % (sizeof(kElements) / sizeof(kElements[0]))];
          out += e.open;
          open.push_back(&e);
          inlinePending = inlinePending || e.inlineElement;
        }
        break;
      case 2:
        if(!open.empty()) {
          out += "</";
          out += open.back()->name;
          out += '>';
          inlinePending = inlinePending || open.back()->inlineElement;
          open.pop_back();
        }
        break;
      case 3: {
        const Unit& u = kUnits[program.next() % (sizeof(kUnits) / sizeof(kUnits[0]))];
        out += u.markup;
        inlinePending = inlinePending || u.inlineBoundary;
        break;
      }
    }
  }
  while(!open.empty()) {
    out += "</";
    out += open.back()->name;
    out += '>';
    open.pop_back();
  }
  return out;
}

// The plain text cut into sentences of words at positions drawn from `cuts`, translated to
// itself, restored.
Response identityRoundTrip(std::string markup, Bytes& cuts) {
  HTML html(markup, true);
  const std::string plain = markup;
  Response r;
  r.source = SegmentedText(std::string(plain));
  const char* base = r.source.text().data();
  // As a subword vocabulary cuts: a word is whitespace, then at least one other byte; whitespace
  // at the end of a sentence is left to the gap after it.
  auto space = [&](std::size_t i) { return std::isspace(static_cast<unsigned char>(plain[i])) != 0; };
  std::size_t pos = 0;
  while(pos < plain.size()) {
    std::size_t gapEnd = pos;
    while(gapEnd < plain.size() && space(gapEnd))
      ++gapEnd;
    if(gapEnd == plain.size())
      break;
    pos += (gapEnd - pos) * (cuts.next() % 3) / 2;  // none, half or all of the whitespace
    std::vector<std::string_view> words;
    std::size_t count = 1 + cuts.next() % 5;
    for(std::size_t w = 0; w < count && pos < plain.size(); ++w) {
      std::size_t end = pos;
      while(end < plain.size() && space(end))
        ++end;
      if(end == plain.size())
        break;
      for(std::size_t len = 1 + cuts.next() % 4; len > 0 && end < plain.size() && !space(end); --len)
        ++end;
      words.emplace_back(base + pos, end - pos);
      pos = end;
    }
    words.emplace_back(base + pos, 0);
    r.source.markSentence(words.data(), words.data() + words.size(), words.front().data());
  }
  r.target = r.source;
  for(std::size_t k = 0; k < r.source.numSentences(); ++k) {
    std::size_t n = r.source.numWords(k);
    Alignment a(n, std::vector<float>(n, 0.f));
    for(std::size_t i = 0; i < n; ++i)
      a[i][i] = 1.f;
    r.alignments.push_back(a);
  }
  html.restore(r);
  return r;
}

std::string plainText(std::string markup) {
  HTML html(markup, true);
  return markup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ThrowOnAbort throwing;
  if(size == 0)
    return 0;
  if(data[0] % 2) {
    // Program and cuts share the bytes: the program reads from the front, the cuts from byte 1.
    Bytes program(data + 1, size - 1);
    const std::string markup = writeMarkup(program);
    Bytes cuts(data + 1, size - 1);
    Response r = identityRoundTrip(markup, cuts);  // well-formed markup is never refused
    if(r.source.text() != markup || r.target.text() != markup)
      std::abort();
    return 0;
  }
  const std::uint8_t* split = static_cast<const std::uint8_t*>(std::memchr(data + 1, 0xFF, size - 1));
  std::size_t markupSize = split ? static_cast<std::size_t>(split - data - 1) : size - 1;
  const std::string markup(reinterpret_cast<const char*>(data + 1), markupSize);
  std::string plain;
  Response r;
  try {
    plain = plainText(markup);
    Bytes cuts(split ? split + 1 : data + 1, split ? size - markupSize - 2 : size - 1);
    r = identityRoundTrip(markup, cuts);
  } catch(const valtren::ValtrenRuntimeException&) {
    return 0;
  }
  if(r.target.text() != r.source.text())
    std::abort();
  // The restored markup is accepted again, reads the same and is a fixed point.
  const std::string restored = r.target.text();
  if(plainText(restored) != plain)
    std::abort();
  Bytes again(data, size);
  if(identityRoundTrip(restored, again).target.text() != restored)
    std::abort();
  return 0;
}
