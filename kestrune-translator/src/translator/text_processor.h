#pragma once

// Turns a source text into what the service translates: segments of token ids (each ending with
// the end-of-sentence id) and the segmented text that records every token's byte range.

#include "aligned_vector.h"
#include "segmented_text.h"
#include "vocabs.h"

#include "sentence_reader.h"

#include "data/word.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace valtren {

class Options;

namespace kestrune {

typedef Words Segment;
typedef std::vector<Segment> Segments;

// "sentence", "paragraph" or "wrapped_text"; anything else aborts.
skerrow::SplitMode string2splitmode(const std::string& name);

class TextProcessor {
public:
  // Prefixes come from `prefixes` when it holds bytes, else from "skerrow-prefix-file".
  // Reads "max-length-break" and "skerrow-mode".
  TextProcessor(std::shared_ptr<Options> options, const Vocabs& vocabs, const AlignedVector& prefixes);

  // Splits and encodes `text`; `source` is overwritten, `segments` appended to. A text that is
  // not valid UTF-8 aborts with the position of the first bad byte.
  void process(std::string&& text, SegmentedText& source, Segments& segments) const;
  // Keeps the sentences of `source` as they are (one segment each, never cut) and re-encodes
  // their tokens with this model's vocabulary.
  void processPresegmented(SegmentedText& source, Segments& segments) const;

private:
  void parseOptions(const Options& options);
  void loadPrefixes(const std::string& path);
  void wrap(const Words& ids, const ByteRanges& views, Segments& segments, SegmentedText& source) const;
  const Vocab& vocab() const { return *vocabs_.sources().front(); }

  const Vocabs& vocabs_;
  std::size_t maxLengthBreak_ = 0;
  skerrow::Splitter splitter_;
  skerrow::SplitMode splitMode_ = skerrow::SplitMode::OneParagraphPerLine;
};

}  // namespace kestrune
}  // namespace valtren
