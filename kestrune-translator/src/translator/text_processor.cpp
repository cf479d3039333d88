/*
 * Cuts text into sentences, encodes them with the source vocabulary and records where each token
 * lies in the text. Plain text goes through the sentence splitter and long sentences are cut into
 * pieces; text that already has sentence marks keeps them. In both cases one sentence mark is
 * written for each segment, and each segment ends with eos, which has an empty byte range of its
 * own. Token ranges are views into the segmented text's own string, so that string must be in
 * place before encoding starts.
 */
#include "text_processor.h"

#include "common/cli_helper.h"
#include "common/logging.h"
#include "common/options.h"

#include <string_view>

namespace valtren {
namespace kestrune {

skerrow::SplitMode string2splitmode(const std::string& name) {
  if(name == "sentence")
    return skerrow::SplitMode::OneSentencePerLine;
  if(name == "paragraph")
    return skerrow::SplitMode::OneParagraphPerLine;
  if(name == "wrapped_text")
    return skerrow::SplitMode::WrappedText;
  // The doubled braces are format escapes and print as single ones.
  ABORT("Unknown skerrowmode {}, Please choose one of {{sentence,paragraph,wrapped_text}}", name);
}

TextProcessor::TextProcessor(std::shared_ptr<Options> options, const Vocabs& vocabs, const AlignedVector& prefixes)
    : vocabs_(vocabs) {
  // vocab() dereferences the first source without a check, so the constructor makes sure that it
  // exists and is loaded.
  ABORT_IF(vocabs_.sources().empty() || !vocabs_.sources().front() || !vocabs_.sources().front()->impl(),
           "The text processor needs a loaded source vocabulary");
  if(prefixes.data() && prefixes.size() > 0)
    splitter_.loadPrefixText(std::string_view(prefixes.data(), prefixes.size()));
  else
    loadPrefixes(options->has("skerrow-prefix-file") ? options->get<std::string>("skerrow-prefix-file") : std::string());
  parseOptions(*options);
}

// An empty path is not an error: splitting then works without protected prefixes and only a
// warning is logged.
void TextProcessor::loadPrefixes(const std::string& path) {
  if(path.empty()) {
    LOG(warn, "Missing list of protected prefixes for sentence splitting. Set with --skerrow-prefix-file.");
    return;
  }
  std::string resolved = cli::interpolateEnvVars(path);
  LOG(info, "Loading protected prefixes for sentence splitting from {}", resolved);
  splitter_.loadPrefixFile(resolved);
}

void TextProcessor::parseOptions(const Options& options) {
  maxLengthBreak_ = options.get<std::size_t>("max-length-break");
  splitMode_ = string2splitmode(options.get<std::string>("skerrow-mode"));
}

// The text is moved into source first, because the reader and the token views point into that
// string. Segments are appended while source starts afresh, so a caller that wants segment i to
// match sentence i must pass an empty list.
void TextProcessor::process(std::string&& text, SegmentedText& source, Segments& segments) const {
  source = SegmentedText(std::move(text));
  skerrow::SentenceReader reader(source.text().data(), source.text().size(), splitter_, splitMode_);
  // An invalid text must not pass as an empty translation.
  if(!reader.error().empty())
    ABORT("{}", reader.error());
  std::string_view sentence;
  ByteRanges views;
  while(reader.next(sentence)) {
    if(sentence.empty())
      continue;  // a paragraph marker (a view without pointer) or a blank paragraph: no tokens
    views.clear();
    Words ids = vocab().encodeWithByteRanges(sentence, views);
    if(ids.empty())
      continue;  // nothing to translate: the bytes stay in the surrounding gap
    wrap(ids, views, segments, source);
  }
}

// Cuts one sentence into pieces that fit "max-length-break" including their eos. With 128, k is
// 127, so 300 tokens become pieces of 127, 127 and 46 tokens, each followed by eos.
void TextProcessor::wrap(const Words& ids, const ByteRanges& views, Segments& segments, SegmentedText& source) const {
  ABORT_IF(views.size() != ids.size(), "Vocabulary gave {} byte ranges for {} tokens", views.size(), ids.size());
  const Word eos = vocab().getEosId();
  // Unsigned on purpose: "max-length-break" 0 means no limit. 1 would ask for pieces of no
  // token, so it is read as pieces of one token.
  std::size_t k = maxLengthBreak_ - 1;
  if(k == 0)
    k = 1;
  const std::size_t n = ids.size();
  ByteRanges piece;
  for(std::size_t offset = 0; offset < n; offset += k) {
    std::size_t m = std::min(n - offset, k);
    Segment segment(ids.begin() + offset, ids.begin() + offset + m);
    segment.push_back(eos);
    segments.push_back(std::move(segment));
    piece.assign(views.begin() + offset, views.begin() + offset + m);
    const std::string_view& lastView = piece.back();
    // The eos gets an empty view right behind the last token, so a piece has as many ranges as its
    // segment has ids.
    piece.emplace_back(lastView.data() + lastView.size(), 0);
    source.markSentence(piece.data(), piece.data() + piece.size(), piece.front().data());
    if(n - offset <= k)
      break;  // keeps offset + k from wrapping around when k is the largest value
  }
}

// A sentence without tokens is kept as a segment holding only eos, unlike in process, so the
// number of sentences does not change.
void TextProcessor::processPresegmented(SegmentedText& source, Segments& segments) const {
  // Works on a copy of the text because the old sentence ranges in source are still read in the
  // loop. They are offsets, so they fit the copy as well.
  SegmentedText result{std::string(source.text())};
  const char* base = result.text().data();
  const Word eos = vocab().getEosId();
  ByteRanges views;
  for(std::size_t s = 0; s < source.numSentences(); ++s) {
    ByteRange range = source.sentenceRange(s);
    std::string_view sentence(base + range.begin, range.size());
    views.clear();
    Words ids = vocab().encodeWithByteRanges(sentence, views);
    ABORT_IF(views.size() != ids.size(), "Vocabulary gave {} byte ranges for {} tokens", views.size(), ids.size());
    ids.push_back(eos);
    // Without tokens there is no last view, so the eos range is placed at the end of the sentence.
    const char* end = views.empty() ? sentence.data() + sentence.size() : views.back().data() + views.back().size();
    views.emplace_back(end, 0);
    segments.push_back(std::move(ids));
    result.markSentence(views.data(), views.data() + views.size(), views.front().data());
  }
  // Replaced only at the end: if encoding aborts with an exception, source still has its old
  // marks.
  source = std::move(result);
}

}  // namespace kestrune
}  // namespace valtren
