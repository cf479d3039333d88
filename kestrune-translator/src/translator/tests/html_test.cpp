/*
 * Checks that markup can be taken out of a text, and put back around both the source and its
 * translation. Constructing HTML rewrites the string in place to plain text and records spans that
 * tie ranges of it to tags. A Response is then filled with that plain text, its division into
 * pieces, a target and alignments, and restore rewrites both texts with markup. The order matters,
 * because piece offsets refer to the extracted text and restore replaces it. Most tests build the
 * Response by hand; the last one goes through TextProcessor.
 */
#include "html.h"

#include <gtest/gtest.h>

#include "response.h"
#include "test_vocab.h"
#include "text_processor.h"

#include "common/logging.h"
#include "common/options.h"

#include <string>
#include <vector>

namespace valtren {
namespace kestrune {
namespace {

class HtmlTest : public ::testing::Test {
protected:
  // The refusal tests catch ValtrenRuntimeException, so this has to be set before they run.
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// A span as "begin,end[tag tag]" with tags printed by name ("#" for an inserted blank line,
// "!" for a comment).
std::vector<std::string> spanTexts(const HTML& html) {
  // Offsets count bytes of the extracted text, not of the markup.
  std::vector<std::string> out;
  for(const auto& s : html.spans()) {
    std::string t = std::to_string(s.begin) + "," + std::to_string(s.end) + "[";
    for(std::size_t i = 0; i < s.tags.size(); ++i) {
      const HTML::Tag* tag = s.tags[i];
      t += (i ? " " : "")
           + (tag->kind == HTML::InsertedSpace ? std::string("#") : tag->kind == HTML::Comment ? std::string("!") : tag->name);
    }
    out.push_back(t + "]");
  }
  return out;
}

// Takes the markup by value because the HTML constructor overwrites its argument; that overwritten
// copy is the result.
std::string plain(std::string markup, HTML::TagSets sets = HTML::TagSets()) {
  HTML html(markup, true, std::move(sets));
  return markup;
}

std::string abortMessage(const std::string& markup) {
  std::string text = markup;
  try {
    HTML html(text, true);
  } catch(const ValtrenRuntimeException& e) {
    return e.what();
  }
  // Reached when nothing was thrown. No expected message has this text, so markup wrongly accepted
  // shows up as a readable mismatch.
  return "(accepted)";
}

// Extraction brackets the text with an empty span at each end and gives every stretch under the
// same tags its own span. An element without text still gets an empty span, so its markup has a
// position to return to.
TEST_F(HtmlTest, ExtractsPlainTextAndSpans) {
  std::string off = "<b>x</b>";
  HTML untouched(off, false);
  EXPECT_EQ(off, "<b>x</b>");
  EXPECT_TRUE(untouched.spans().empty());

  std::string source = "Hello <b>world</b>.";
  HTML html(source, true);
  EXPECT_EQ(source, "Hello world.");
  EXPECT_EQ(spanTexts(html), (std::vector<std::string>{"0,0[]", "0,6[]", "6,11[b]", "11,12[]", "12,12[]"}));

  std::string blocks = "<p>One</p><p>Two</p>";
  HTML blockHtml(blocks, true);
  EXPECT_EQ(blocks, "One\n\nTwo");
  // The two inserted newlines take up offsets 3 to 5 but lie in no span. An empty span at 3 with
  // the "#" marker stands for them, which lets restoring tell them from newlines of the input.
  EXPECT_EQ(spanTexts(blockHtml), (std::vector<std::string>{"0,0[]", "0,3[p]", "3,3[p #]", "5,8[p]", "8,8[]"}));

  std::string empty = "<b></b>";
  HTML emptyHtml(empty, true);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(spanTexts(emptyHtml), (std::vector<std::string>{"0,0[]", "0,0[b]", "0,0[]"}));

  std::string comment = "a<!-- c --><br>b";
  HTML commentHtml(comment, true);
  // Comment, line break and inserted blank line carry no text, so all three sit at offset 1 and
  // their order in the list is what keeps them apart.
  EXPECT_EQ(spanTexts(commentHtml),
            (std::vector<std::string>{"0,0[]", "0,1[]", "1,1[!]", "1,1[br]", "1,1[#]", "3,4[]", "4,4[]"}));
}

TEST_F(HtmlTest, PlainTextOfMarkup) {
  struct Case {
    const char* markup;
    const char* expected;
  };
  // Inline tags get a space where words would otherwise run together, but not before "." or ",",
  // and "wbr" gets none. Nested block ends share one blank line, while newlines already in the
  // input are kept beside the inserted pair, giving four. Content of "code" and "script" is left
  // out of the text, up to the matching end when the same element is nested. Tag names match
  // without regard to case.
  const Case cases[] = {
      {"Hello <b>world</b>!", "Hello world !"},
      {"foo<b>bar</b>baz", "foo bar baz"},
      {"foo<wbr>bar", "foobar"},
      {"a &lt;b&gt; &amp; c", "a <b> & c"},
      {"xx<br>y", "xx\n\ny"},
      // Block boundaries separate words however short the text before them.
      {"<p>A</p><p>B</p>", "A\n\nB"},
      {"x<br>y", "x\n\ny"},
      {"<p>A</p>\n\n<p>B</p>", "A\n\n\n\nB"},
      {"<div><p>A</p></div><p>B</p>", "A\n\nB"},
      {"<code>a<b>c</b></code> d", " d"},
      {"<code><code>x</code>y</code>z", "z"},
      {"<B>x</b>", "x"},
      {"<script>var a = '<b>';</script>Hi", "Hi"},
      {"<span>a</span><span>b</span>", "a b"},
      {"<i>a</i>, <i>b</i>", "a, b"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(plain(c.markup), c.expected) << c.markup;

  // With the switch off, text on both sides of an inline tag joins up, as some callers may need
  // for markup inside a word.
  HTML::TagSets noSpaces;
  noSpaces.spaceAtInlineBoundaries = false;
  EXPECT_EQ(plain("foo<b>bar</b>baz", noSpaces), "foobarbaz");
}

TEST_F(HtmlTest, TagRecordsKeepAttributesAndContent) {
  std::string source = "<a href=\"/x?a=1&amp;b=2\" title='say \"hi\" & go' data-x=raw>l</a><code class=\"c\">a<b>c</b></code>"
                       "<script>if (a<b) f();</script><!-- note -->";
  HTML html(source, true);
  // Collects the tags in document order; comparing with the last one keeps a tag that covers
  // neighbouring spans from being listed twice.
  std::vector<const HTML::Tag*> tags;
  for(const auto& s : html.spans())
    for(const HTML::Tag* t : s.tags)
      if(tags.empty() || tags.back() != t)
        tags.push_back(t);
  // The link, the code element, the script and the comment. The "b" inside the code element is not
  // a tag of its own, because that content is kept raw in data.
  ASSERT_EQ(tags.size(), 4u);
  // Attributes are written back in one form: double quotes around every value, with inner quotes
  // and a bare "&" escaped. The "&amp;" that was already escaped is not escaped again.
  EXPECT_EQ(toString(tags[0]), "<a href=\"/x?a=1&amp;b=2\" title=\"say &quot;hi&quot; &amp; go\" data-x=\"raw\">");
  EXPECT_EQ(tags[1]->name, "code");
  // The stored attribute string keeps its leading space, so it can follow the tag name directly.
  EXPECT_EQ(tags[1]->attributes, " class=\"c\"");
  EXPECT_EQ(tags[1]->data, "a<b>c</b>");
  EXPECT_EQ(tags[2]->data, "if (a<b) f();");
  EXPECT_EQ(toString(tags[3]), "<!-- note -->");
}

TEST_F(HtmlTest, MalformedMarkupIsRefused) {
  struct Case {
    const char* markup;
    const char* message;
  };
  // Messages are compared whole. The stack is printed from the outermost element inwards, with
  // attributes. A doctype counts as an opening tag that nothing closes. An unfinished "code" names
  // the missing closing tag, whereas an unfinished "script" or comment is a plain parse error.
  const Case cases[] = {
      {"<b>x</i>", "Encountered unexpected closing tag </i>, stack is <b>"},
      {"<b class=\"k\"><i>x</b>", "Encountered unexpected closing tag </b>, stack is <b class=\"k\"> <i>"},
      {"x</b>", "Encountered more closing tags (b) than opening tags"},
      {"<b>x", "Not all tags were closed: <b>"},
      {"<!DOCTYPE html><p>x</p>", "Not all tags were closed: <!DOCTYPE html=\"\">"},
      {"<a href=\"x", "HTML parse error"},
      {"a <b", "HTML parse error"},
      {"<p>x</p><b class=\"y\"", "HTML parse error"},
      {"x<!-- never closed", "HTML parse error"},
      {"<script>x", "HTML parse error"},
      {"<code>x", "Did not find closing tag </code>"},
      {"<code>x<b</code>", "HTML parse error"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage(c.markup), c.message) << c.markup;
  // The explicit length is needed, since a string built from the literal alone would end at the
  // NUL and hold just "a", which is acceptable text.
  EXPECT_EQ(abortMessage(std::string("a\0b", 3)), "HTML parse error") << "a NUL byte must not cut the text short";
}

// A sentence of the given pieces (consecutive in `text` from `from`), each followed by the
// empty end-of-sentence piece.
void mark(SegmentedText& t, std::size_t from, const std::vector<std::string>& pieces) {
  // The views must point into the text owned by t, not into the pieces argument, since they mark
  // places in that text.
  const char* p = t.text().data() + from;
  std::vector<std::string_view> views;
  for(const auto& piece : pieces) {
    views.emplace_back(p, piece.size());
    // Catches a wrong start offset or a piece that does not follow on from the one before, which
    // would otherwise surface as a puzzling restore result.
    EXPECT_EQ(views.back(), piece);
    p += piece.size();
  }
  // Zero length, placed right after the last piece. It counts as a word, so alignments need a row
  // and a column for it.
  views.emplace_back(p, 0);
  t.markSentence(views.data(), views.data() + views.size(), views.front().data());
}

// Appends a sentence to the target, with gap as the text in front of it. The pieces are taken by
// value so that the end-of-sentence piece can be added, and the views into that copy stay valid
// until the call returns.
void addTarget(SegmentedText& t, const std::string& gap, std::vector<std::string> pieces) {
  pieces.push_back("");
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  t.addSentence(gap, views);
}

TEST_F(HtmlTest, RestoresSourceAndAlignedTarget) {
  std::string text = "Hello <b>world</b>.";
  HTML html(text, true);
  Response r;
  r.source = SegmentedText(std::move(text));
  mark(r.source, 0, {"Hello", " world", "."});
  addTarget(r.target, "", {"Hallo", " Welt", "."});
  // One matrix per sentence, one row per target piece and one column per source piece, both
  // counting the end-of-sentence piece. Three visible pieces therefore need 4 by 4.
  r.alignments = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  html.restore(r);
  EXPECT_EQ(r.source.text(), "Hello <b>world</b>.");
  EXPECT_EQ(r.target.text(), "Hallo <b>Welt</b>.");
  EXPECT_EQ(r.target.numSentences(), 1u);
  EXPECT_EQ(r.target.numWords(0), 4u);
  // The space in front of a word stays outside the opening tag, and the closing tag belongs to the
  // piece that follows.
  EXPECT_EQ(r.target.word(0, 1), " <b>Welt");

  // Reordered: the bold word moves to the front.
  std::string text2 = "Hello <b>world</b>.";
  HTML html2(text2, true);
  Response r2;
  r2.source = SegmentedText(std::move(text2));
  mark(r2.source, 0, {"Hello", " world", "."});
  addTarget(r2.target, "", {"Welt", " hallo", "."});
  // "Welt" puts .9 on " world" and takes its bold; " hallo" puts .8 on "Hello" and stays plain,
  // although it now stands where the bold word was.
  r2.alignments = {{{0, .9f, .1f, 0}, {.8f, .2f, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  html2.restore(r2);
  EXPECT_EQ(r2.target.text(), "<b>Welt</b> hallo.");
}

TEST_F(HtmlTest, EscapesTextAndDropsInsertedBlankLines) {
  std::string text = "<p>One &amp; &lt;two&gt;.</p><p>Caf&eacute; &#39;x&#39;&nbsp;y.</p>";
  HTML html(text, true);
  EXPECT_EQ(text, "One & <two>.\n\nCaf&eacute; &#39;x&#39; y.");
  Response r;
  r.source = SegmentedText(std::string(text));
  mark(r.source, 0, {"One", " &", " <two>."});
  // The first sentence is 12 bytes long and the inserted blank line adds 2, so the second starts
  // at 14.
  mark(r.source, 14, {"Caf&eacute;", " &#39;x&#39;", " y."});
  // Copied after both sentences are marked, so the target has the same pieces and gaps, and an
  // identity alignment fits it.
  r.target = r.source;
  for(std::size_t k = 0; k < 2; ++k)
    r.alignments.push_back({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}});
  html.restore(r);
  // References the scanner left alone stay references; the decoded no-break space stays a space.
  EXPECT_EQ(r.source.text(), "<p>One &amp; &lt;two&gt;.</p><p>Caf&eacute; &#39;x&#39; y.</p>");
  EXPECT_EQ(r.target.text(), r.source.text());
}

TEST_F(HtmlTest, QualityTags) {
  std::string text = "Hello world.";
  HTML html(text, true);
  Response r;
  r.source = SegmentedText(std::move(text));
  mark(r.source, 0, {"Hello", " world", "."});
  addTarget(r.target, "", {"Hallo", " Welt", "."});
  r.alignments = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  SentenceQuality q;
  q.sentenceScore = -0.5f;
  q.wordScores = {-0.25f, -0.75f};
  // Half-open ranges of target pieces: the first word is piece 0, the second is pieces 1 and 2.
  // That is why the full stop sits inside the second word's element below, while the space between
  // the words stays outside both.
  q.wordTokenRanges = {{0, 1}, {1, 3}};
  r.qualityScores = {q};
  html.restore(r);
  EXPECT_EQ(r.target.text(),
            "<font x-kestrune-sentence-index=\"0\" x-kestrune-sentence-score=\"-0.5\">"
            "<font x-kestrune-word-index=\"0\" x-kestrune-word-score=\"-0.25\">Hallo</font> "
            "<font x-kestrune-word-index=\"1\" x-kestrune-word-score=\"-0.75\">Welt.</font></font>");
  EXPECT_EQ(r.source.text(), "Hello world.");
}

TEST_F(HtmlTest, PiecesOfOneWordShareMarkup) {
  struct Case {
    // Rows are "Hal", "lo" and the end piece; columns are "Hello", " world" and the end piece. The
    // piece with the strongest link decides for the whole word: .9 against .7 in the first case,
    // .6 against .8 in the second.
    std::vector<std::vector<float>> alignment;
    const char* expected;
  };
  const Case cases[] = {
      // "lo" is drawn to " world" less strongly than "Hal" to "Hello": it follows "Hal".
      {{{.9f, .1f, 0}, {.2f, .7f, .1f}, {0, 0, 1}}, "<i>Hallo</i>"},
      // The other way round "Hal" follows "lo"; the italic text, carried by no word then, keeps
      // the word most drawn to it rather than coming out empty.
      {{{.6f, .4f, 0}, {.1f, .8f, .1f}, {0, 0, 1}}, "<i>Hallo</i>"},
  };
  for(const auto& c : cases) {
    std::string text = "<i>Hello</i> world";
    HTML html(text, true);
    Response r;
    r.source = SegmentedText(std::move(text));
    mark(r.source, 0, {"Hello", " world"});
    addTarget(r.target, "", {"Hal", "lo"});
    r.alignments = {c.alignment};
    html.restore(r);
    EXPECT_EQ(r.target.text(), c.expected);
  }
}

TEST_F(HtmlTest, ReferencesInTheTranslationAreEscapedOnce) {
  std::string text = "<p>Type &amp;lt;b&amp;gt; in Caf&eacute;.</p>";
  HTML html(text, true);
  // One level of escaping is removed, so "&amp;lt;" becomes the literal text "&lt;". It now looks
  // just like the untouched "&eacute;", yet the two must be written back differently.
  EXPECT_EQ(text, "Type &lt;b&gt; in Caf&eacute;.");
  Response r;
  r.source = SegmentedText(std::string(text));
  mark(r.source, 0, {"Type", " &lt;b&gt;", " in", " Caf&eacute;", "."});
  // The text "&lt;b&gt;" is text in the translation too; the copied "&eacute;" stays markup.
  addTarget(r.target, "", {"Tippe", " &lt;b&gt;", " im", " Caf&eacute;", "."});
  r.alignments = {{{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0},
                   {0, 0, 0, 0, 0, 1}}};
  html.restore(r);
  EXPECT_EQ(r.source.text(), "<p>Type &amp;lt;b&amp;gt; in Caf&eacute;.</p>");
  EXPECT_EQ(r.target.text(), "<p>Tippe &amp;lt;b&amp;gt; im Caf&eacute;.</p>");
}

TEST_F(HtmlTest, WhitespaceAtBlockEdgesStaysInsideInTheTranslation) {
  std::string text = "<pre>\n  x = 1;\n</pre>";
  HTML html(text, true);
  Response r;
  r.source = SegmentedText(std::string(text));
  // The pieces start at 3 because the newline and two spaces before "x" belong to no sentence. The
  // target gets the same whitespace as gaps, before and after its sentence.
  mark(r.source, 3, {"x", " =", " 1", ";"});
  addTarget(r.target, "\n  ", {"y", " =", " 2", ";"});
  r.target.appendTrailingGap("\n");
  Alignment a(5, std::vector<float>(5, 0.f));
  for(std::size_t i = 0; i < 5; ++i)
    a[i][i] = 1.f;
  r.alignments = {a};
  html.restore(r);
  EXPECT_EQ(r.source.text(), "<pre>\n  x = 1;\n</pre>");
  EXPECT_EQ(r.target.text(), "<pre>\n  y = 2;\n</pre>");
}

TEST_F(HtmlTest, InlineMarkupKeepsItsWordsAndSpaces) {
  struct Case {
    const char* markup;
    std::vector<std::string> sourceWords;
    std::vector<std::string> targetWords;
    Alignment alignment;
    const char* expected;
  };
  // In the first case " jetzt" follows " now" at .6, which leaves the bold without a word; it then
  // goes to " jetzt" again, whose .3 for " Save" beats the .05 of "Klicke". In the other two the
  // content of "kbd" is not in the text, so two spaces meet and the source piece is "  to". The
  // last one splits "Tippe" in two, and the key has to wait until the word is complete.
  const Case cases[] = {
      // Nothing aligns with "Save": the bold takes the word most drawn to it, not an empty element.
      {"Click <b>Save</b> now.",
       {"Click", " Save", " now", "."},
       {"Klicke", " jetzt", "."},
       {{.9f, .05f, .05f, 0, 0}, {.1f, .3f, .6f, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}},
       "Klicke <b>jetzt</b>."},
      // The keyboard key stood between two spaces, the translation has one there: it keeps both.
      {"Press <kbd>S</kbd> to save.",
       {"Press", "  to", " save", "."},
       {"Tippe", " zum", " Sichern", "."},
       {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}},
       "Tippe <kbd>S</kbd> zum Sichern."},
      // Markup no word carries goes before the next written word, not between its pieces.
      {"Press <kbd>S</kbd> to save.",
       {"Press", "  to", " save", "."},
       {"Tip", "pe", " Sichern", "."},
       {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}},
       "Tippe <kbd>S</kbd> Sichern."},
  };
  for(const auto& c : cases) {
    std::string text = c.markup;
    HTML html(text, true);
    Response r;
    r.source = SegmentedText(std::string(text));
    mark(r.source, 0, c.sourceWords);
    addTarget(r.target, "", c.targetWords);
    r.alignments = {c.alignment};
    html.restore(r);
    EXPECT_EQ(r.source.text(), c.markup);
    EXPECT_EQ(r.target.text(), c.expected) << c.markup;
  }
}

// No sentence is marked and the target starts out empty, so no alignments are needed, and the
// markup is still copied to both sides.
TEST_F(HtmlTest, MarkupWithoutWords) {
  std::string text = "<p></p><!-- c --><br>";
  HTML html(text, true);
  Response r;
  r.source = SegmentedText(std::move(text));
  html.restore(r);
  EXPECT_EQ(r.source.text(), "<p></p><!-- c --><br>");
  EXPECT_EQ(r.target.text(), "<p></p><!-- c --><br>");
}

TEST_F(HtmlTest, UncarriedMarkupGoesBeforeTheNextTargetWord) {
  std::string text = "One<br>two<!--x--> three";
  HTML html(text, true);
  EXPECT_EQ(text, "One\n\ntwo three");
  Response r;
  r.source = SegmentedText(std::string(text));
  // The inserted blank line is part of the second piece here. Restoring must cut it out of the
  // piece and put the "br" in its place.
  mark(r.source, 0, {"One", "\n\ntwo", " three"});
  addTarget(r.target, "", {"Eins", " zwei", " drei"});
  r.alignments = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  html.restore(r);
  // Each stands where it stood, before the whitespace of the word that follows.
  EXPECT_EQ(r.source.text(), "One<br>two<!--x--> three");
  EXPECT_EQ(r.target.text(), "Eins<br> zwei<!--x--> drei");
}

TEST_F(HtmlTest, RestoreNeedsAlignments) {
  std::string text = "<b>Hi</b>";
  HTML html(text, true);
  Response r;
  r.source = SegmentedText(std::string(text));
  mark(r.source, 0, {"Hi"});
  addTarget(r.target, "", {"Hallo"});
  try {
    html.restore(r);
    FAIL() << "restored without alignments";
  } catch(const ValtrenRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Response object does not contain alignments. TranslationModel or ResponseOptions is misconfigured?");
  }
  // One target piece plus the end piece makes two rows, which is right, but the second has three
  // columns for two source pieces. The number of rows alone would not reveal this.
  r.alignments = {{{1, 0}, {0, 1, 0}}};  // a row of the wrong width
  EXPECT_THROW(html.restore(r), ValtrenRuntimeException);

  std::string off = "<b>Hi</b>";
  HTML none(off, false);
  Response untouched;
  untouched.source = SegmentedText(std::string("x"));
  // An HTML object made with processing off does nothing on restore, so a response without
  // alignments passes through it.
  none.restore(untouched);
  EXPECT_EQ(untouched.source.text(), "x");
}

// Markup through extraction, the text processor and restoration with a word-for-word
// translation comes back as it was.
TEST_F(HtmlTest, IdentityTranslationRoundTrips) {
  auto options = std::make_shared<Options>();
  options->set("skerrow-mode", std::string("paragraph"));
  options->set("max-length-break", 128);
  Vocabs vocabs({testing::whitespaceVocab()}, testing::whitespaceVocab());
  // Three bytes: the prefix "Dr" and its newline. It keeps "Dr. Who" in the inputs below from
  // being split after the full stop.
  AlignedVector prefixes("Dr\n", 3, 64);
  TextProcessor processor(options, vocabs, prefixes);
  // The markup restored from a word-for-word translation; plainText gets what extraction made of it.
  auto roundTrip = [&](const std::string& input, std::string& plainText) {
    std::string text = input;
    HTML html(text, true);
    Response r;
    Segments segments;
    // Fills r.source with the text and its sentence boundaries; the segments are not used
    // afterwards because nothing is translated.
    processor.process(std::move(text), r.source, segments);
    r.target = r.source;
    for(std::size_t k = 0; k < r.source.numSentences(); ++k) {
      // Includes the end-of-sentence piece, so the identity matrix has the size restore expects.
      std::size_t n = r.source.numWords(k);
      Alignment a(n, std::vector<float>(n, 0.f));
      for(std::size_t i = 0; i < n; ++i)
        a[i][i] = 1.f;
      r.alignments.push_back(a);
    }
    // Has to be read before restore, which replaces the plain text in r.source with markup.
    plainText = r.source.text();
    html.restore(r);
    return r;
  };
  // An element whose content is not translated, then a word: the space extraction puts between
  // them falls after the element, never into its content, and restoring again changes nothing.
  auto restored = [&](const std::string& input) {
    std::string plainText;
    return roundTrip(input, plainText).target.text();
  };
  // Neither input has whitespace on either side of the element. Once its content is left out,
  // "Save" and "now" would touch, so extraction adds a space that the inputs further down do not
  // need.
  for(const char* input : {"Save<kbd>to keep. Press S</kbd>now.", "Stop!<kbd>Ctrl C</kbd>Now go."}) {
    const std::string once = restored(input);
    std::string expected = input;
    // 6 is the length of "</kbd>", so the space lands directly after the element.
    expected.insert(expected.find("</kbd>") + 6, " ");
    EXPECT_EQ(once, expected);
    // The space is now part of the input, so a second pass has none to add and the text settles
    // after one round.
    EXPECT_EQ(restored(once), once) << input;
  }

  // Each of these must come back byte for byte in both source and target, so a new entry has to
  // use the form restore writes, such as double-quoted attributes.
  const char* inputs[] = {
      "Hello <b>world</b>.",
      "<p>One.</p><p>Two.</p>",
      "<ul><li>A.</li><li>B.</li></ul>",
      "x<br>y",
      "<p>A</p><p>B</p>",
      "<div class=\"c\" id=\"m\"><p>See <a href=\"/x?a=1&amp;b=2\">this link</a>. Then go.</p><!-- note --></div>",
      "<p>Use <code class=\"k\">a &lt; b</code>here.</p>",
      "<script>if (a<b) f();</script><p>Text.</p>",
      "<h1>Title</h1>\n<p>Dr. Who &amp; <em>friends</em> came. <strong>They</strong> left!</p>\n",
      "<table><tr><td>1</td><td>2</td></tr></table>",
      "<p>Caf&eacute; &#39;x&#39;.</p>",
      "",
      "plain text. More.",
      // Text that reads like a reference is escaped once more, whatever follows the "&".
      "<p>&amp;lt;b&amp;gt; is bold.</p>",
      "Use a=1&amp;amp;b=2 here.",
      "Tom &amp; Jerry &amp;amp; &amp;#39; friends.",
      // Whitespace at the edges of an element stays inside it.
      "<pre>\n  x = 1;\n</pre>",
      "<p>\nHello world.</p>",
      "<div>\n  <p>Text.</p>\n</div>\n",
      "Hello<b> world</b>.",
      "<b>Hello </b>world.",
      "<ul>\n<li> One. </li>\n<li>Two.</li>\n</ul>",
      // Markup inside a word stays where it was.
      "Quill<wbr>mere is here.",
      "Press <kbd>S</kbd> to save, <b>now</b>.",
      "x <b></b> y.",
  };
  for(const char* input : inputs) {
    std::string plainText;
    const Response r = roundTrip(input, plainText);
    EXPECT_EQ(r.source.text(), input);
    EXPECT_EQ(r.target.text(), input);
    // Extracting the restored translation again must give the text of the first extraction, so a
    // page can be processed repeatedly without drifting.
    EXPECT_EQ(plain(r.target.text()), plainText) << input;
  }
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
