/*
 * Checks sentence decisions, prefix parsing and lookup, and the shipped prefix files by splitting
 * short texts and comparing whole results. Most tests build a Splitter, fill its table and pass
 * rows of text and expected sentences to expectSplits, which goes through SentenceReader; others
 * call nextSentence or prefixClass directly. One decision table serves two tests, so it runs both
 * with the default setup and with JIT switched off. The last tests cover a table shared between
 * threads and very long input.
 */
#include "splitter.h"

#include "pattern.h"

#include <gtest/gtest.h>

#include "split_support.h"

#include <string>
#include <thread>
#include <vector>

namespace skerrow {
namespace {

using testing::split;
using Sentences = std::vector<std::string>;

struct SplitCase {
  std::string text;
  Sentences expected;
};

// With the default layout a row without line breaks is one paragraph, so its expected list needs
// no "<P>".
void expectSplits(const Splitter& splitter, const std::vector<SplitCase>& cases, SplitMode mode = SplitMode::WrappedText) {
  for(const auto& c : cases)
    EXPECT_EQ(split(c.text, splitter, mode), c.expected) << "text: " << c.text;
}

// "Dr" is Protected in either case. Any argument other than NumericOnly, None included, stores
// "No" as Protected.
Splitter drAndNo(PrefixClass no = PrefixClass::NumericOnly) {
  Splitter s;
  s.addPrefixLine("Dr");
  s.addPrefixLine(no == PrefixClass::NumericOnly ? "No #NUMERIC_ONLY#" : "No");
  return s;
}

// Rows differ in the word before the mark, the marks, what closes them and what follows. "See No.
// 5" holds because "No" is NumericOnly and a digit follows, while "7. 8" splits because "7" is no
// prefix. "Wait..." ends before "What" without a prefix lookup, as its marks are more than a
// single full stop.
const std::vector<SplitCase>& decisionCases() {
  // A bracketed number needs at least two digits to count as closing text. "[12]" and "[3, 4]"
  // therefore stay with the sentence before the cut, whereas in "shown.[1]" the mark is followed
  // by no space and nothing is cut.
  static const std::vector<SplitCase> cases = {
      {"Dr. Smith arrived. He left.", {"Dr. Smith arrived.", "He left."}},
      {"It costs 3.5 dollars. Fine.", {"It costs 3.5 dollars.", "Fine."}},
      {"See No. 5 today.", {"See No. 5 today."}},
      {"Dr. 5 patients came.", {"Dr.", "5 patients came."}},  // Protected does not hold before a number
      {"e.g. the cat sat.", {"e.g. the cat sat."}},
      {"Wait... What? no way.", {"Wait...", "What? no way."}},
      {"He said \u201CStop.\u201D Then he left.", {"He said \u201CStop.\u201D", "Then he left."}},
      {"As shown.[12] Next one.", {"As shown.[12]", "Next one."}},
      {"As shown.[3, 4] Next one.", {"As shown.[3, 4]", "Next one."}},
      {"As shown.[1] Next one.", {"As shown.[1] Next one."}},
      {"Text [...] \u6771\u4EAC rest.", {"Text [...] \u6771\u4EAC rest."}},
      {"[...] \u6771\u4EAC rest.", {"[...]", "\u6771\u4EAC rest."}},
      {"Hello!   ", {"Hello!"}},
      {"What?! Go. Yes!", {"What?!", "Go.", "Yes!"}},
      {"Stop. \u00BFQu\u00E9? (Yes.) Go.", {"Stop.", "\u00BFQu\u00E9?", "(Yes.)", "Go."}},
      {"Number 7. 8 came.", {"Number 7.", "8 came."}},
      {"Ends here. \u00A9 2020 next.", {"Ends here.", "\u00A9 2020 next."}},  // a symbol next: the sentence ends
      {"\u042D\u0442\u043E \u043A\u043E\u043D\u0435\u0446. \u043D\u0430\u0447\u0430\u043B\u043E",
       {"\u042D\u0442\u043E \u043A\u043E\u043D\u0435\u0446. \u043D\u0430\u0447\u0430\u043B\u043E"}},
      {"\u042D\u0442\u043E \u043A\u043E\u043D\u0435\u0446. \u041D\u0430\u0447\u0430\u043B\u043E",
       {"\u042D\u0442\u043E \u043A\u043E\u043D\u0435\u0446.", "\u041D\u0430\u0447\u0430\u043B\u043E"}},
      {"Fin. \u00E9t\u00E9 chaud.", {"Fin. \u00E9t\u00E9 chaud."}},
      {"Fin. \u00C9t\u00E9 chaud.", {"Fin.", "\u00C9t\u00E9 chaud."}},
      {"No marks at all", {"No marks at all"}},
  };
  return cases;
}

TEST(Splitter, DecidesSentenceEnds) {
  expectSplits(drAndNo(), decisionCases());
  // The same text as in the table, but a Protected "No" holds only before an upper-case word, so
  // the 5 starts a sentence.
  expectSplits(drAndNo(PrefixClass::Protected), {{"See No. 5 today.", {"See No.", "5 today."}}});
}

TEST(Splitter, InterpreterAndJitAgree) {
  if(!jitAvailable())
    GTEST_SKIP() << "this PCRE2 has no JIT here";
  setJitEnabled(false);
  // The checks inside do not stop the test on a mismatch, so the line that switches JIT back on is
  // still reached.
  expectSplits(drAndNo(), decisionCases());
  setJitEnabled(true);
}

TEST(Splitter, NextSentenceAdvancesRest) {
  Splitter s = drAndNo();
  std::string text = "  One. Two.  ";
  std::string_view rest = text;
  EXPECT_EQ(s.nextSentence(rest), "One.");
  // Two leading spaces, "One." and one space make 7 bytes: rest already stands on the next
  // sentence.
  EXPECT_EQ(rest.data(), text.data() + 7);
  // The two closing spaces are consumed along with the mark, so rest is empty at once and no
  // further call returns an empty sentence.
  EXPECT_EQ(s.nextSentence(rest), "Two.");
  EXPECT_TRUE(rest.empty());
}

TEST(Splitter, ParsesPrefixLines) {
  struct Case {
    std::string line;
    const char* key;
    PrefixClass expected;
  };
  // The key runs up to the first white space or "#". "  Dr" and "#Dr" thus give an empty key and
  // add nothing, while "Dr # title" gives "Dr" without the numeric tag.
  const Case cases[] = {
      {"  Dr", "Dr", PrefixClass::None},
      {"#Dr", "Dr", PrefixClass::None},
      {"", "", PrefixClass::None},
      {"Art #NUMERIC_ONLY#", "Art", PrefixClass::NumericOnly},
      {"Art#NUMERIC_ONLY#", "Art", PrefixClass::NumericOnly},
      {"Nr # NUMERIC_ONLY #  trailing words", "Nr", PrefixClass::NumericOnly},
      {"Dr # title", "Dr", PrefixClass::Protected},
      {"Dr\t", "Dr", PrefixClass::Protected},
      {"Mlle", "Mlle", PrefixClass::Protected},
      {"\xC3\xA9\x64", "\xC3\xA9\x64", PrefixClass::Protected},
      {"Bad\xFF", "Bad\xFF", PrefixClass::None},  // not UTF-8: skipped
      {"Bad\xFF", "Bad", PrefixClass::None},
      // Written with its full stop, the key still protects the word before the stop.
      {"Dr.", "Dr", PrefixClass::Protected},
      {"Prof..", "Prof", PrefixClass::Protected},
      {"...", ".", PrefixClass::None},
  };
  // A fresh table for each line keeps an earlier row from answering the lookup.
  for(const auto& c : cases) {
    Splitter s;
    s.addPrefixLine(c.line);
    EXPECT_EQ(s.prefixClass(c.key), c.expected) << "line: " << c.line;
    // None could also mean that the key was stored under another spelling, so the count has to
    // show that nothing was stored.
    if(c.expected == PrefixClass::None && c.line.find('.') == std::string::npos) {
      EXPECT_EQ(s.prefixCount(), 0u) << "line: " << c.line;
    }
  }
}

TEST(Splitter, PrefixTableLookupAndLoading) {
  Splitter s;
  // Five lines leave two keys: the blank line and the comment add none, and the last line counts
  // although no line feed ends it.
  s.loadPrefixText("Dr\r\nNo #NUMERIC_ONLY#\r\n\r\n# comment\nNo");  // the later "No" replaces the earlier
  EXPECT_EQ(s.prefixCount(), 2u);
  EXPECT_EQ(s.prefixClass("Dr"), PrefixClass::Protected);
  EXPECT_EQ(s.prefixClass("No"), PrefixClass::Protected);
  EXPECT_EQ(s.prefixClass("dr"), PrefixClass::None);  // case-sensitive
  EXPECT_EQ(s.prefixClass("Drs"), PrefixClass::None);
  EXPECT_EQ(s.prefixClass("see\tDr"), PrefixClass::Protected);  // the last token decides
  // After the trailing space the last token is empty, and the empty key is not in the table.
  EXPECT_EQ(s.prefixClass("Dr "), PrefixClass::None);

  Splitter fromFile;
  // A failed open raises no error, so the count is what shows a caller that nothing was loaded.
  fromFile.loadPrefixFile("/nonexistent/prefixes.txt");
  EXPECT_EQ(fromFile.prefixCount(), 0u);

  // Keys written with their full stops protect as the bare ones do, inner dots included.
  Splitter dotted;
  // "e.g." is stored as "e.g". Before "Apples" the word part "g" is unknown, then the dotted form
  // "e.g" is found and the sentence goes on. A lone "g" has no dotted form, and "p.A" is not
  // matched as the tail of "S.p.A", so both of those end.
  dotted.loadPrefixText("Dr.\nNo. #NUMERIC_ONLY#\ne.g.\nS.p.A #NUMERIC_ONLY#\n");
  expectSplits(dotted, {{"Dr. Smith saw No. 4 today.", {"Dr. Smith saw No. 4 today."}},
                        {"Fruit, e.g. Apples. More.", {"Fruit, e.g. Apples.", "More."}},
                        {"Fruit, g. Apples. Most.", {"Fruit, g.", "Apples.", "Most."}},
                        {"Acme S.p.A. 5 shares. Fine.", {"Acme S.p.A. 5 shares.", "Fine."}},
                        {"Acme p.A. Fine.", {"Acme p.A.", "Fine."}}});
}

Splitter fromShippedFile(const char* name) {
  Splitter s;
  s.loadPrefixFile(std::string(SKERROW_PREFIX_DIR) + "/" + name);
  // loadPrefixFile passes over a file it cannot open, so without this floor a wrong path would
  // show up only as puzzling split failures. A fatal assertion is not possible in a function that
  // returns a value.
  EXPECT_GT(s.prefixCount(), 50u) << name;
  return s;
}

TEST(Splitter, EnglishPrefixes) {
  // The rows also limit what the file may list. "Fig" and "vol" must be NumericOnly because a
  // number follows, and "p.m" must be absent, or "They talked." would be joined to the sentence
  // before it.
  expectSplits(fromShippedFile("en.txt"),
               {
                   {"Mr. Brown met Dr. Grey at 5 p.m. They talked.", {"Mr. Brown met Dr. Grey at 5 p.m.", "They talked."}},
                   {"See Fig. 3 for details. It shows No. 7.", {"See Fig. 3 for details.", "It shows No. 7."}},
                   {"The value is 3.14. Next we go.", {"The value is 3.14.", "Next we go."}},
                   {"J. R. Smith wrote it. I read it.", {"J. R. Smith wrote it.", "I read it."}},
                   {"I wonder... Maybe not. Or... maybe.", {"I wonder...", "Maybe not.", "Or... maybe."}},
                   {"\"Go home.\" She did.", {"\"Go home.\"", "She did."}},
                   {"(See below.) Then go.", {"(See below.)", "Then go."}},
                   {"Call me at 5. 6 people came.", {"Call me at 5.", "6 people came."}},
                   {"Acme Inc. Ltd. sells vol. 2 today.", {"Acme Inc. Ltd. sells vol. 2 today."}},
                   {"Use tools, e.g. Python. Fine.", {"Use tools, e.g. Python.", "Fine."}},
               });
}

TEST(Splitter, GermanPrefixes) {
  // "usw" holds even where a new sentence seems to start, because a listed prefix before an
  // upper-case word always wins. In "S. 12. Danach" the first stop is held by a numeric prefix,
  // and the second ends the sentence because "12" is none.
  expectSplits(fromShippedFile("de.txt"),
               {
                   {"Herr Dr. M\u00FCller kommt um 5 Uhr. Er bringt z.B. Kuchen mit.",
                    {"Herr Dr. M\u00FCller kommt um 5 Uhr.", "Er bringt z.B. Kuchen mit."}},
                   {"Siehe Nr. 5 und S. 12. Danach Schluss.", {"Siehe Nr. 5 und S. 12.", "Danach Schluss."}},
                   {"Das kostet ca. 20 Euro. \u00C4pfel sind billig.", {"Das kostet ca. 20 Euro.", "\u00C4pfel sind billig."}},
                   {"Es gibt Obst, Gem\u00FCse usw. Wir essen gern.", {"Es gibt Obst, Gem\u00FCse usw. Wir essen gern."}},
                   {"Wirklich?! Ja.", {"Wirklich?!", "Ja."}},
                   {"Es reicht, d.h. Anna kommt. Gut.", {"Es reicht, d.h. Anna kommt.", "Gut."}},
                   {"Na ja... Vielleicht morgen. Oder... nie.", {"Na ja...", "Vielleicht morgen.", "Oder... nie."}},
                   {"Er rief \u00ABKomm!\u00BB Dann ging er.", {"Er rief \u00ABKomm!\u00BB", "Dann ging er."}},
                   {"Das war Bd. 2. Ende.", {"Das war Bd. 2.", "Ende."}},
               });
}

TEST(Splitter, FrenchPrefixes) {
  expectSplits(fromShippedFile("fr.txt"),
               {
                   {"M. Dupont est arriv\u00E9. Mme Martin aussi.", {"M. Dupont est arriv\u00E9.", "Mme Martin aussi."}},
                   {"Voir p. 12 et art. 5. \u00C9coutez bien.", {"Voir p. 12 et art. 5.", "\u00C9coutez bien."}},
                   {"Il fait beau. \u00E9t\u00E9 chaud.", {"Il fait beau. \u00E9t\u00E9 chaud."}},
                   {"Quoi ? Non ! Bon.", {"Quoi ?", "Non !", "Bon."}},
                   {"Paris, etc. Ensuite Lyon.", {"Paris, etc. Ensuite Lyon."}},
                   {"Il a dit \u00ABViens!\u00BB Puis il est parti.", {"Il a dit \u00ABViens!\u00BB", "Puis il est parti."}},
                   {"Eh bien... Non. Mme. Roy (p. 3) part.", {"Eh bien...", "Non.", "Mme. Roy (p. 3) part."}},
               });
}

// Splitting only reads the table, and match blocks belong to the calling thread, so one filled
// Splitter can serve eight threads without a lock. Adding prefixes meanwhile would break that.
TEST(Splitter, ThreadsShareOneTable) {
  Splitter s = drAndNo();
  std::string text;
  for(int i = 0; i < 200; ++i)
    text += "Dr. Who met No. " + std::to_string(i) + " here. Then \u00C9mile left!\n\n";
  const Sentences expected = split(text, s, SplitMode::WrappedText);
  // Each of the 200 paragraphs gives two sentences and a break, but the line feeds at the end of
  // the text give no break: 599 entries.
  ASSERT_EQ(expected.size(), 200u * 3 - 1);
  std::vector<Sentences> results(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the vector has its full size beforehand, so no element
  // moves while threads run.
  for(auto& r : results)
    threads.emplace_back([&] { r = split(text, s, SplitMode::WrappedText); });
  // Results may be read only after every join.
  for(auto& t : threads)
    t.join();
  for(const auto& r : results)
    EXPECT_EQ(r, expected);
}

TEST(Splitter, LongRunsFinish) {
  Splitter s;
  // No mark anywhere, and one very long word before a mark: both must come back whole.
  std::string words;
  for(int i = 0; i < 40000; ++i)
    words += "word ";
  // Without a mark no candidate match is tried; the 200000 bytes come back as one sentence, less
  // the final space.
  EXPECT_EQ(split(words, s, SplitMode::WrappedText), Sentences{words.substr(0, words.size() - 1)});
  // A token this long exceeds PCRE2's match limit, so the finder may give up splitting there,
  // but it must lose no text.
  std::string longWord(20000, 'x');
  longWord += " end. Next.";
  Sentences got = split(longWord, s, SplitMode::WrappedText);
  // Cuts drop exactly one space in this text, so joining with one space restores it whether one
  // piece or two came back.
  std::string joined;
  for(const auto& g : got)
    joined += (joined.empty() ? "" : " ") + g;
  EXPECT_EQ(joined, longWord);
}

}  // namespace
}  // namespace skerrow
