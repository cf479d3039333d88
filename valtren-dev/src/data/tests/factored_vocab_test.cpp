/*
 * Loads factored vocabularies from specifications and from legacy map and unit-list pairs, then
 * checks grouping, index arithmetic, parsing, printing and refusals. A word is a lemma plus one
 * value for each factor group that the lemma has, packed into a single index like the digits of a
 * mixed-radix number. Most tests share one small specification, so the same indices, such as 8,
 * 17, 26 and 35, return throughout. Objects come from a process-wide table keyed by path string,
 * so a test that needs a fresh reading must use a path that has not been loaded yet. Expected
 * aborts are compared by their text.
 */
#include "data/factored_vocab.h"

#include "common/tests/test_support.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

namespace valtren {
namespace {

using test::abortMessage;

// noWord is the largest 32-bit index, far outside the 36 indices of the small specification. The
// sparse-row test relies on that when it passes noWord as an index beyond the space.
static_assert(Word::defaultEosId.toWordIndex() == 0 && Word::defaultUnkId.toWordIndex() == 1
                  && Word::noWord.toWordIndex() == 0xFFFFFFFFu,
              "the default ids are fixed");

// The number `f` returns, or the message of the abort it raises.
template <class F> std::string resultOrAbort(F&& f) {
  std::string result;
  // Aborts have to be switched to exceptions before the call, or the catch below would have
  // nothing to receive. Numbers and messages then come back in the same string form, which lets
  // one table column hold both.
  setThrowOnAbort();
  testing::internal::CaptureStderr();
  try {
    result = std::to_string(f());
  } catch(const ValtrenRuntimeException& e) {
    result = e.what();
  }
  testing::internal::GetCapturedStderr();
  return result;
}

// These two codes stand in a factor vector where no value can: UNSET for a group the lemma has but
// whose value is still open, NA for a group the lemma does not have.
constexpr std::size_t UNSET = FactoredVocab::FACTOR_UNSET;
constexpr std::size_t NA = FactoredVocab::FACTOR_INAPPLICABLE;

// Lemmas "the" (with casing and word-boundary groups), "</s>" and "<unk>". Index space {4, 3, 3}:
// the|ci|wb = 0, the|ci|wbn = 1, the|cn|wb = 3, the|cn|wbn = 4, </s> = 17, <unk> = 26.
const char* const kSmallSpec =
    "# casing and word boundaries\n"
    "_lemma\n"
    "\n"
    "_c\n"
    "_wb\n"
    "_c <-> _has_c\n"
    "_has_c\n"
    "ci : _c\n"
    "cn : _c\n"
    "wb : _wb\n"
    "wbn : _wb\n"
    "the : _lemma _has_c _has_wb\n"
    "</s> : _lemma\n"
    "<unk> : _lemma\n";

class FactoredVocabTest : public test::ScratchFolderTest {
protected:
  // Several checks read what loading logs.
  static void SetUpTestSuite() {
    test::ScratchFolderTest::SetUpTestSuite();
    if(!spdlog::get("general"))
      createDefaultLoggers();
  }

  // Every test writes its own file, so the process-wide table never hands one test another's object.
  std::shared_ptr<FactoredVocab> loadText(const std::string& name, const std::string& text) {
    test::writeFile(path(name), text);
    testing::internal::CaptureStderr();
    std::shared_ptr<FactoredVocab> vocab;
    try {
      vocab = FactoredVocab::createAndLoad(path(name));
    } catch(...) {
      // The capture has to end on the failing path too, because gtest would stop the program when
      // the next test tried to start a second one.
      testing::internal::GetCapturedStderr();
      throw;
    }
    testing::internal::GetCapturedStderr();
    return vocab;
  }
  std::shared_ptr<FactoredVocab> small() { return loadText("small.fsv", kSmallSpec); }
};

TEST_F(FactoredVocabTest, SpecificationBuildsGroupsAndIndexSpace) {
  auto v = small();
  ASSERT_TRUE(v);
  // "the" has two casings and two boundary values, 2 x 2 = 4 words, and "</s>" and "<unk>" add one
  // each.
  EXPECT_EQ(v->size(), 6u);
  EXPECT_EQ(v->getEosId(), Word::fromWordIndex(17));
  EXPECT_EQ(v->getUnkId(), Word::fromWordIndex(26));
  // Each group gets one slot more than it has values, (3 + 1) x (2 + 1) x (2 + 1) = 36. The extra
  // slot means "no value here", so most indices are not complete words.
  EXPECT_EQ(v->indexSpaceSize(), 36u);
  EXPECT_EQ(v->unitCount(), 7u);
  ASSERT_EQ(v->groupCount(), 3u);
  // Unit ranges are half open and follow one another: three lemmas, then two casings, then two
  // boundary values, which add up to the seven units above.
  EXPECT_EQ(v->groupUnitRange(0), std::make_pair(std::size_t(0), std::size_t(3)));
  EXPECT_EQ(v->groupUnitRange(1), std::make_pair(std::size_t(3), std::size_t(5)));
  EXPECT_EQ(v->groupUnitRange(2), std::make_pair(std::size_t(5), std::size_t(7)));
  EXPECT_EQ(v->unitName(0, 1), "</s>");
  EXPECT_EQ(v->unitName(1, 1), "|cn");
  // A position past the end of a group gives an empty name and does not abort.
  EXPECT_EQ(v->unitName(2, 5), "");
  EXPECT_EQ(v->unknownLemma(), 2u);
  EXPECT_EQ(v->type(), "FactoredVocab");
  EXPECT_EQ(v->canonicalSuffix(), ".fsv");

  // lemma, group -> has it
  const bool uses[3][3] = {{true, true, true}, {true, false, false}, {true, false, false}};
  for(std::size_t l = 0; l < 3; ++l)
    for(std::size_t g = 0; g < 3; ++g)
      EXPECT_EQ(v->lemmaUsesGroup(l, g), uses[l][g]) << l << "," << g;
  // Index 8 is "the" with both factors still open. The answer depends on the lemma, so the group
  // counts as used although it has no value yet.
  EXPECT_TRUE(v->wordUsesGroup(Word::fromWordIndex(8), 2));
  EXPECT_FALSE(v->wordUsesGroup(Word::fromWordIndex(17), 1));

  // An index is lemma x 9 + casing x 3 + boundary. "the|cn|wb" is 0 + 3 + 0 = 3. "</s>" has
  // neither group and takes the extra slot 2 in both, 9 + 6 + 2 = 17, and "<unk>" is 18 + 6 + 2 =
  // 26.
  const std::vector<std::pair<std::uint32_t, std::string>> words
      = {{0, "the|ci|wb"}, {1, "the|ci|wbn"}, {3, "the|cn|wb"}, {4, "the|cn|wbn"}, {17, "</s>"}, {26, "<unk>"}};
  for(const auto& w : words) {
    EXPECT_EQ((*v)[Word::fromWordIndex(w.first)], w.second);
    EXPECT_EQ(v->lookupWord(w.second), Word::fromWordIndex(w.first));
  }
}

TEST_F(FactoredVocabTest, GetFactorReportsIndexOrCode) {
  auto v = small();
  struct Case {
    std::uint32_t word;
    std::size_t group;
    std::size_t expected;
  };
  // The extra slot is stored the same way for both codes, and the lemma decides which one is
  // reported. Index 17 has slot 2 for casing and "</s>" has no casing, so the result is NA. Index
  // 8 has the same slot 2, but "the" does have casing, so it is UNSET.
  const Case cases[] = {
      {17, 1, NA}, {17, 0, 1}, {2, 2, UNSET}, {4, 2, 1}, {4, 1, 1}, {0, 0, 0}, {8, 1, UNSET}, {35, 0, UNSET}};
  for(const auto& c : cases)
    EXPECT_EQ(v->getFactor(Word::fromWordIndex(c.word), c.group), c.expected) << c.word << "/" << c.group;
  // The code sits at the very top of the size_t range, where it cannot be mistaken for a real
  // factor index.
  EXPECT_GE(UNSET, ~std::size_t(0) - 2);

  // A word with a factor but no lemma, and indices outside the space, are refused.
  EXPECT_EQ(abortMessage([&] { v->getFactor(Word::fromWordIndex(27), 1); }),
            "Word has specified factor but no lemma??");
  // The space runs from 0 to 35, so 36 is the first index that must be refused.
  EXPECT_NE(abortMessage([&] { v->getFactor(Word::fromWordIndex(36), 0); }).find("outside the index space"),
            std::string::npos);
  EXPECT_NE(abortMessage([&] { v->getFactor(Word::fromWordIndex(0), 3); }).find("out of range"), std::string::npos);
}

TEST_F(FactoredVocabTest, FactorVectorsConvertToWordsWithChecks) {
  auto v = small();
  struct Case {
    std::vector<std::size_t> factors;
    std::string result;  // word index, or the abort message
  };
  // The first four rows are valid: {0, 1, 1} is 0 + 3 + 1 = 4, and leaving all three open gives 27
  // + 6 + 2 = 35. NA is accepted only where the lemma lacks the group, and a value only where the
  // lemma has it. The lemma itself may be open but cannot be NA. A value equal to the group's
  // size, such as 2 for casing or 3 for the lemma, is already out of range and does not pass as
  // the extra slot.
  const Case cases[] = {
      {{0, 1, 1}, "4"},
      {{1, NA, NA}, "17"},
      {{0, UNSET, UNSET}, "8"},
      {{UNSET, UNSET, UNSET}, "35"},
      {{0, 1, NA}, "Lemma 'the' needs factor group '|wb'"},
      {{1, 0, NA}, "Lemma '</s>' does not have factor group '|c'"},
      {{0, 2, 0}, "Factor index out of range"},
      {{3, NA, NA}, "Factor index out of range"},
      {{NA, NA, NA}, "Factor index out of range"},
      {{UNSET, 0, UNSET}, "Without lemma, no other factor may be specified"},
      {{0, 1}, "Factor indices array size must be same as number of factor groups"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(resultOrAbort([&] { return v->factors2word(c.factors).toWordIndex(); }), c.result);

  std::vector<std::size_t> factors;
  // The conversion fills the vector it is given. The second call reuses the same vector, so old
  // values must not survive in it.
  v->word2factors(Word::fromWordIndex(3), factors);
  EXPECT_EQ(factors, (std::vector<std::size_t>{0, 1, 0}));
  v->word2factors(Word::fromWordIndex(26), factors);
  EXPECT_EQ(factors, (std::vector<std::size_t>{2, NA, NA}));
}

TEST_F(FactoredVocabTest, PartialWordsGrowOneGroupAtATime) {
  auto v = small();
  // A lemma with groups starts with all of them open, 0 + 6 + 2 = 8. A lemma without groups is
  // complete at once, so "</s>" gives its final index 17.
  EXPECT_EQ(v->wordOfLemma(0), Word::fromWordIndex(8));
  EXPECT_EQ(v->wordOfLemma(1), Word::fromWordIndex(17));
  // Adding "cn" moves index 8, digits (0, 2, 2), to (0, 1, 2) = 5. Adding "wb" then gives (0, 1,
  // 0) = 3, the finished word.
  EXPECT_EQ(v->expandFactoredWord(Word::fromWordIndex(8), 1, 1), Word::fromWordIndex(5));
  EXPECT_EQ(v->expandFactoredWord(Word::fromWordIndex(5), 2, 0), Word::fromWordIndex(3));

  struct Case {
    std::uint32_t word;
    std::size_t group;
    std::size_t factor;
    const char* message;
  };
  // A value can be filled in once and not changed afterwards: index 3 already has its casing. The
  // lemma has to be there first, so index 35 takes no factor, and group 0 itself cannot be set
  // this way.
  const Case cases[] = {
      {3, 1, 0, "Cannot modify a specified factor in a partial Word"},
      {17, 1, 0, "Cannot add a factor that the lemma does not have"},
      {8, 0, 1, "Cannot add or change lemma in a partial Word"},
      {8, 1, UNSET, "Cannot add unspecified or n/a factor to a partial Word"},
      {35, 1, 0, "Cannot add factor to a partial Word without lemma"},
      {8, 1, 2, "Factor index out of range"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage([&] { v->expandFactoredWord(Word::fromWordIndex(c.word), c.group, c.factor); }),
              c.message)
        << c.word << "/" << c.group;
}

TEST_F(FactoredVocabTest, SparseRowsListFactorUnitsOfEachWord) {
  auto v = small();
  // Each row lists the units of one word. Index 0 is "the", "ci" and "wb", units 0, 3 and 5. Index
  // 17 has only unit 1, and index 4 has units 0, 4 and 6. The offsets mark where each row starts,
  // with the total of 7 at the end.
  auto rows = v->csr_rows({Word::fromWordIndex(0), Word::fromWordIndex(17), Word::fromWordIndex(4)});
  EXPECT_EQ(rows.shape, Shape({3, 7}));
  EXPECT_EQ(rows.indices, (std::vector<std::uint32_t>{0, 3, 5, 1, 0, 4, 6}));
  EXPECT_EQ(rows.weights, std::vector<float>(7, 1.0f));
  EXPECT_EQ(rows.offsets, (std::vector<std::uint32_t>{0, 3, 4, 7}));

  // Partial words and indices beyond the space are no vocabulary words: empty rows.
  rows = v->csr_rows({Word::fromWordIndex(8), Word::fromWordIndex(26), Word::noWord});
  EXPECT_EQ(rows.indices, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(rows.offsets, (std::vector<std::uint32_t>{0, 0, 1, 1}));

  rows = v->csr_rows({});
  EXPECT_EQ(rows.shape, Shape({0, 7}));
  // Even without rows the offsets hold the leading 0, since there is one more offset than there
  // are rows.
  EXPECT_EQ(rows.offsets, (std::vector<std::uint32_t>{0}));

  Words ids = {Word::fromWordIndex(4), Word::fromWordIndex(17), Word::fromWordIndex(26)};
  // The words are overwritten in place. Afterwards each entry holds the number of its lemma and no
  // longer a vocabulary index, so 4, 17 and 26 become 0, 1 and 2.
  v->mapToLemmaUnits(ids.data(), ids.size());
  EXPECT_EQ(ids, (Words{Word::fromWordIndex(0), Word::fromWordIndex(1), Word::fromWordIndex(2)}));
}

TEST_F(FactoredVocabTest, WordStringsParseAndPrint) {
  auto v = small();
  // One "?" is printed for each group that the lemma has but that is still open. Index 2 has its
  // casing, so one mark remains.
  EXPECT_EQ(v->word2string(Word::fromWordIndex(8)), "the??");
  EXPECT_EQ(v->word2string(Word::fromWordIndex(2)), "the|ci?");
  EXPECT_EQ(v->word2string(Word::fromWordIndex(35)), "(lemma oob)(lemma oob)(lemma oob)");
  // Unlike word2string, the subscript operator accepts complete words only and aborts on a partial
  // one.
  EXPECT_EQ(abortMessage([&] { (*v)[Word::fromWordIndex(8)]; }), "Invalid factor combination the??");

  EXPECT_EQ(v->lookupWord("the|wb|ci"), Word::fromWordIndex(0));  // any factor order
  testing::internal::CaptureStderr();
  // A name that is not known at all, factor or lemma, maps to "<unk>". Known names in a
  // combination the lemma does not allow abort instead, as the two checks after the log show.
  EXPECT_EQ(v->lookupWord("the|cx"), v->getUnkId());
  EXPECT_EQ(v->lookupWord("dog|ci|wb"), v->getUnkId());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARNING: Unknown factor 'cx' in 'the|cx'; mapping to '<unk>'"), std::string::npos);
  EXPECT_EQ(abortMessage([&] { v->lookupWord("the|ci"); }), "Lemma 'the' needs factor group '|wb'");
  EXPECT_EQ(abortMessage([&] { v->lookupWord("</s>|ci"); }), "Lemma '</s>' does not have factor group '|c'");

  EXPECT_EQ(v->encode("the|ci|wb  the|cn|wbn", false), (Words{Word::fromWordIndex(0), Word::fromWordIndex(4)}));
  EXPECT_EQ(v->encode("the|ci|wb  the|cn|wbn", true),
            (Words{Word::fromWordIndex(0), Word::fromWordIndex(4), Word::fromWordIndex(17)}));
  Words sentence = {Word::fromWordIndex(3), Word::fromWordIndex(1), Word::fromWordIndex(17)};
  EXPECT_EQ(v->decode(sentence, true), "the|cn|wb the|ci|wbn");
  EXPECT_EQ(v->decode(sentence, false), "the|cn|wb the|ci|wbn </s>");
}

TEST_F(FactoredVocabTest, SurfaceFormAppliesCasingGlueAndEscapes) {
  // Four groups are declared, but the lemmas use different ones: only hello has a boundary group,
  // only the comma has a glue group, and the last lemma carries an escaped letter in its name. The
  // bytes E2 96 81 are U+2581, the mark in front of hello and world.
  auto v = loadText("surface.fsv",
                    "_lemma\n_c\n_gl\n_wb\n"
                    "ca : _c\nci : _c\ncn : _c\n"
                    "gl+ : _gl\ngl- : _gl\n"
                    "wb : _wb\nwbn : _wb\n"
                    "\xE2\x96\x81hello : _lemma _has_c _has_wb\n"
                    ", : _lemma _has_gl\n"
                    "\xE2\x96\x81world : _lemma _has_c\n"
                    "\xC3\xA9t\\x41 : _lemma _has_c\n"
                    "</s> : _lemma\n<unk> : _lemma\n");
  auto words = [&](const std::string& line) { return v->encode(line, false); };
  struct Case {
    std::string line;
    std::string surface;
  };
  // Tokens are separated by a space unless a factor glues them: "gl+" joins the comma to the word
  // before it, and "wbn" joins hello to the comma before it. The U+2581 mark does not appear in
  // the result. Output stops at "</s>", so the world after it is lost. Escapes are decoded before
  // casing is applied, which is why the escaped "A" comes out as a small "a" under "ci", and
  // accented letters change case as well.
  const Case cases[] = {
      {"\xE2\x96\x81hello|ci|wb ,|gl+ \xE2\x96\x81world|cn", "Hello, world"},
      {"\xE2\x96\x81hello|ci|wb </s> \xE2\x96\x81world|cn", "Hello"},
      {"\xE2\x96\x81world|ca ,|gl- \xE2\x96\x81hello|cn|wbn", "WORLD ,hello"},
      {"\xC3\xA9t\\x41|ci \xC3\xA9t\\x41|ca", "\xC3\x89t\x61 \xC3\x89TA"},
      {"", ""},
  };
  for(const auto& c : cases)
    EXPECT_EQ(v->surfaceForm(words(c.line)), c.surface) << c.line;
}

TEST(UnescapeHexEscapes, DecodesSixteenBitEscapes) {
  const std::pair<std::string, std::string> good[] = {
      {"plain", "plain"},
      {"a\\x41b", "aAb"},
      {"a\\u00e9", "a\xC3\xA9"},
      {"\\x5cx41", "\\x41"},                            // a decoded backslash is not decoded again
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},           // a surrogate pair joins
      {"\\ud83d!", "\xEF\xBF\xBD!"},                    // a lone surrogate stays valid UTF-8
      {"\xF0\x9F\x98\x80\\x21", "\xF0\x9F\x98\x80!"},  // text beyond 16 bits passes through
  };
  for(const auto& c : good) {
    std::string text = c.first;
    unescapeHexEscapes(text);
    EXPECT_EQ(text, c.second) << c.first;
  }
  // The bad texts end after the backslash, use an unknown letter, have too few digits or hold a
  // digit that is not hexadecimal. The last one has a valid escape, but the byte FF cannot occur
  // in UTF-8.
  for(std::string bad : {"ab\\", "a\\qb", "a\\x4", "a\\u12", "a\\xg1", "\xFF\\x41"}) {
    // The function edits its argument, so it works on a copy and the untouched text is used to
    // build the expected message.
    std::string text = bad;
    EXPECT_EQ(abortMessage([&] { unescapeHexEscapes(text); }), "Malformed escape in factored encoding: " + bad);
  }
}

TEST_F(FactoredVocabTest, CaseRewritingWorksOnFactorNames) {
  auto v = small();
  // The lemma letters stay as they are and only the casing factors change, in both the "|" and the
  // "@" spelling. "cn" becomes "ca" for upper case and "ci" for title case, while "scl" becomes
  // "scu" for both. Glue and boundary factors are left alone, including "wbn" with its similar
  // ending.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // text, upper, title
      {"x|cn|wb", "x|ca|wb", "x|ci|wb"},
      {"x|cn|wbn", "x|ca|wbn", "x|ci|wbn"},
      {"x|scl y|ci", "x|scu y|ca", "x|scu y|ci"},
      {"x|cn|gl- z@CN@WB", "x|ca|gl- z@CA@WB", "x|ci|gl- z@CI@WB"},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(v->toUpperCase(std::get<0>(c)), std::get<1>(c));
    EXPECT_EQ(v->toTitleCase(std::get<0>(c)), std::get<2>(c));
  }
}

TEST_F(FactoredVocabTest, MalformedSpecificationsAreRefused) {
  const std::string decls = "_lemma\n_c\n";
  const std::string ends = "</s> : _lemma\n<unk> : _lemma\n";
  // Comments and blank lines are skipped, so the second case gets as far as the missing "</s>".
  // The order of lines matters: "_lemma" comes first, and the values of one type must stand
  // together. When "</s>" is given casing, its only word is "</s>|ci", so the bare token is no
  // longer found.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Factor specification"},
      {"# only a comment\n\n_lemma\n", "Token '</s>' not found in vocabulary"},
      {"_c\n_lemma\n", "First factor must be _lemma"},
      {"_lemma x\n", "Extraneous characters after factor declaration: '_lemma x'"},
      {"_lemma\n_lemma\n", "Factor declared twice: '_lemma'"},
      {"_lemma <-> _has_c\n", "Lemma factor distribution cannot be conditioned: '_lemma <-> _has_c'"},
      {decls + "_c <-> _has_wb\n", "Factor distribution can only be conditioned on nothing or on _has_c: '_c <-> _has_wb'"},
      {decls + "_has_d\n", "Factor trait '_has_d' requires a factor named 'd' to exist"},
      {decls + "_has_c x\n", "Extraneous characters after factor trait: '_has_c x'"},
      {decls + "the : _lemma _has_c\n", "Factor association _has_c refers to empty factor type: 'the : _lemma _has_c'"},
      {decls + "ci : _c\nthe : _lemma _has_d\n", "Invalid factor association _has_d, no such factor: 'the : _lemma _has_d'"},
      {decls + "ci : _c\nthe : _lemma has_c\n", "Factor associations must use the form _has_X in 'the : _lemma has_c'"},
      {decls + "ci : _c\ncn : _c _has_c\n",
       "Factor associations are only allowed when factor type is _lemma: 'cn : _c _has_c', line"},
      {decls + "the _lemma\n", "Factor-lemma declaration should have the form LEMMA : _FACTOR, _has_FACTOR, _has_FACTOR... in 'the _lemma'"},
      {decls + "the :\n", "Factor-lemma declaration should have the form"},
      {decls + "the : lemma\n", "Factor name should begin with _ in 'the : lemma'"},
      {decls + "the : _has_c\n", "The first factor after : must not begin with _has_ in 'the : _has_c'"},
      {decls + "ci : _d\n", "Unknown factor name in 'ci : _d'"},
      {decls + "ci : _c\nci : _c\n", "Factor declared twice: 'ci : _c'"},
      {decls + "the : _lemma\nthe : _lemma\n", "Duplicate vocab entry for 'the', new index 1 vs. existing index 0"},
      {"_x : _lemma\n", "Extraneous characters after factor declaration: '_x : _lemma'"},
      {"_lemma\n_c\n_wb\nci : _c\nwb : _wb\ncn : _c\n" + ends,
       "Factor group '|c' members should be consecutive in the factor vocabulary"},
      {"_lemma\n_c\nci : _c\nthe : _lemma _has_c\n</s> : _lemma _has_c\n<unk> : _lemma\n",
       "Token '</s>' not found in vocabulary"},
      {"_lemma\r\n", "First factor must be _lemma"},  // line ends stay part of the last token
  };
  int i = 0;
  for(const auto& c : cases) {
    std::string name = "bad" + std::to_string(i++) + ".fsv";
    test::writeFile(path(name), c.first);
    std::string message = abortMessage([&] { FactoredVocab::createAndLoad(path(name)); });
    // Only the start of the message is compared, because some messages go on with details such as
    // a line number that the table does not list.
    EXPECT_EQ(message.substr(0, c.second.size()), c.second) << c.first;
  }
}

TEST_F(FactoredVocabTest, AcceptedOddities) {
  // Comments start with '#', conditioning on nothing is allowed, and emoji variation selectors
  // glue on both sides instead of taking a word-boundary group.
  auto v = loadText("odd.fsv",
                    "_lemma\n_c\n_wb\n_gl\n_gr\n_lemma <->\n_c <->\n_c <-> _has_c\n"
                    "ci : _c\nwb : _wb\ngl+ : _gl\ngr+ : _gr\n"
                    "#x : _lemma\n"
                    "\xEF\xB8\x8F : _lemma _has_wb\n"
                    "</s> : _lemma\n<unk> : _lemma\n");
  // The glue groups have one value each, so the selector lemma gives 1 x 1 = 1 word, and the two
  // special tokens make three. The "#x" line adds nothing.
  EXPECT_EQ(v->size(), 3u);
  std::size_t lemma = v->getFactor(v->lookupWord("\xEF\xB8\x8F|gl+|gr+"), 0);
  EXPECT_EQ(lemma, 0u);
  // The groups are numbered in order of declaration: lemma, casing, boundary, left glue, right
  // glue. The line asks for the boundary group, number 2, yet the lemma ends up with 3 and 4.
  EXPECT_FALSE(v->lemmaUsesGroup(0, 2));
  EXPECT_TRUE(v->lemmaUsesGroup(0, 3));
  EXPECT_TRUE(v->lemmaUsesGroup(0, 4));
  EXPECT_EQ(v->lookupWord("#x"), v->getUnkId());
}

TEST_F(FactoredVocabTest, OverlappingPrefixesGoToTheLaterGroup) {
  testing::internal::CaptureStderr();
  test::writeFile(path("overlap.fsv"),
                  "_lemma\n_c\n_ca\nci : _c\ncx : _ca\ncay : _ca\n"
                  "the : _lemma _has_c\n</s> : _lemma\n<unk> : _lemma\n");
  auto v = FactoredVocab::createAndLoad(path("overlap.fsv"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Factor |cay matches multiple groups, incl. |c, using |ca"), std::string::npos);
  // The group follows from the spelling of the name, not from the type it was declared with. "cx"
  // is declared under "_ca" but starts only with "|c", so it joins "ci" in units 3 and 4. "cay"
  // fits both prefixes and goes to the later group as unit 5.
  EXPECT_EQ(v->groupUnitRange(1), std::make_pair(std::size_t(3), std::size_t(5)));
  EXPECT_EQ(v->groupUnitRange(2), std::make_pair(std::size_t(5), std::size_t(6)));
}

TEST_F(FactoredVocabTest, IndexSpaceBeyond32BitsIsRefused) {
  std::string text = "_lemma\n";
  // Five types of 100 values have 101 slots each, and the two lemmas have 3. The lemmas use none
  // of these types, so just two words exist: the size of the index space alone causes the refusal.
  for(int t = 0; t < 5; ++t)
    text += "_t" + std::to_string(t) + "\n";
  for(int t = 0; t < 5; ++t)
    for(int value = 0; value < 100; ++value)
      text += "t" + std::to_string(t) + "v" + std::to_string(value) + " : _t" + std::to_string(t) + "\n";
  text += "</s> : _lemma\n<unk> : _lemma\n";
  test::writeFile(path("huge.fsv"), text);
  // 3 * 101^5 = 31,530,301,503
  EXPECT_EQ(abortMessage([&] { FactoredVocab::createAndLoad(path("huge.fsv")); }),
            "Too many factors, virtual index space 31,530,301,503 exceeds the bit limit of WordIndex type");
}

TEST_F(FactoredVocabTest, LegacyFactorMapUsesItsUnitList) {
  // The map is loaded by its own name, and the units come from the ".fl" file with the same stem.
  // The line order of that list fixes the unit numbers.
  test::writeFile(path("m.fl"), "</s>\n<unk>\nthe\ndog\n@CI\n@CN\n@WB\n@WBN\n@CBN\n");
  test::writeFile(path("m.fm"), "</s> </s>\n<unk> <unk>\nthe@CI@WB the @CI @WB\n");
  testing::internal::CaptureStderr();
  auto v = FactoredVocab::createAndLoad(path("m.fm"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Factor @CBN matches multiple groups, incl. @C, using @CB"), std::string::npos);

  ASSERT_EQ(v->groupCount(), 6u);
  // Six groups exist even when the list has no unit for them, so two ranges are empty. Units 0 to
  // 3 are the lemmas, 4 and 5 the casings, 6 and 7 the boundary values, and 8 is "@CBN".
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, 4}, {4, 6}, {6, 6}, {6, 6}, {6, 8}, {8, 9}};
  for(std::size_t g = 0; g < 6; ++g)
    EXPECT_EQ(v->groupUnitRange(g), ranges[g]) << g;
  // The map spells out only "the@CI@WB". That line settles which groups "the" has, and all values
  // of those groups may then be combined, so "the@CN@WBN" is a word too. The empty groups and the
  // "@CB" group are NA.
  EXPECT_EQ(v->lookupWord("the@CN@WBN"), v->factors2word({2, 1, NA, NA, 1, NA}));
  // "dog" is listed but no word uses it: it stands alone.
  Word dog = v->lookupWord("dog");
  EXPECT_NE(dog, v->getUnkId());
  EXPECT_EQ((*v)[dog], "dog");
  EXPECT_FALSE(v->lemmaUsesGroup(3, 1));
  EXPECT_EQ(v->size(), 7u);  // </s>, <unk>, dog and four spellings of "the"
  EXPECT_EQ(v->toUpperCase("the@CN@WB"), "the@CA@WB");
}

TEST_F(FactoredVocabTest, MalformedLegacyMapsAreRefused) {
  const std::string units = "</s>\n<unk>\nthe\n@CI\n@WB\n";
  // Each line needs the word followed by its units, the first of them from the lemma group, and
  // lines that share a lemma must use the same groups. The last two cases fail in the unit list,
  // which may hold neither an empty line nor a repeated unit.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {units, "</s> </s>\n<unk> <unk>\nthe\n", "Factor map must have at least one factor per word"},
      {units, "</s> </s>\n<unk> <unk>\nthe@CI the @CI\nthe@WB the @WB\n", "Inconsistent factor groups used for word the@WB"},
      {units, "</s> </s>\n@CI @CI\n", "Factor map does not specify a lemma (factor of first group) for word @CI"},
      {units, "</s> </s>\nx x\n", "Token 'x' not found in vocabulary"},
      {"</s>\n\n", "</s> </s>\n", "Attempted to add the empty word to a dictionary"},
      {"</s>\n</s>\n", "</s> </s>\n", "Duplicate vocab entry for '</s>', new index 1 vs. existing index 0"},
  };
  int i = 0;
  for(const auto& c : cases) {
    // Both files have to share one stem, as the unit list is found through the name of the map.
    std::string stem = path("bad" + std::to_string(i++));
    test::writeFile(stem + ".fl", std::get<0>(c));
    test::writeFile(stem + ".fm", std::get<1>(c));
    EXPECT_EQ(abortMessage([&] { FactoredVocab::createAndLoad(stem + ".fm"); }), std::get<2>(c)) << std::get<1>(c);
  }
  EXPECT_NE(abortMessage([&] { FactoredVocab::createAndLoad(path("missing.fm")); }), "(no abort)");
}

TEST_F(FactoredVocabTest, SharedTableHandsOutOneObjectPerPathString) {
  EXPECT_EQ(FactoredVocab::createAndLoad(""), nullptr);
  // No words.txt is written here, yet the result is null and not an abort: a name of another kind
  // is turned away without needing the file.
  EXPECT_EQ(FactoredVocab::createAndLoad(path("words.txt")), nullptr);
  EXPECT_EQ(FactoredVocab::sharedInstanceForPath("model.spm"), nullptr);

  auto first = small();
  std::filesystem::remove(path("small.fsv"));  // a second load must not read again
  testing::internal::CaptureStderr();
  auto second = FactoredVocab::createAndLoad(path("small.fsv"));
  auto third = FactoredVocab::createAndLoad(path("small.fsv"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  const std::string reuse = "[vocab] Reusing existing vocabulary object in memory (vocab size 6)";
  std::size_t at = log.find(reuse);
  // Two calls reused the object, but the message may appear only once, so the search continues
  // just behind the first hit and must find nothing.
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(log.find(reuse, at + 1), std::string::npos);

  test::writeFile(path("small.fsv"), kSmallSpec);
  auto other = loadText("./small.fsv", kSmallSpec);
  // The table compares paths as they are spelled. The extra "./" names the same file on disk but
  // gives a separate object.
  EXPECT_NE(FactoredVocab::createAndLoad(dir_.string() + "/./small.fsv"), first);
}

TEST_F(FactoredVocabTest, FailedLoadLeavesNoHalfBuiltVocabulary) {
  // Missing "<unk>": aborts after all words were built.
  test::writeFile(path("retry.fsv"), "_lemma\n</s> : _lemma\n");
  EXPECT_EQ(abortMessage([&] { FactoredVocab::createAndLoad(path("retry.fsv")); }),
            "Token '<unk>' not found in vocabulary");
  // The second attempt must read the file again and fail in the same way. If the first one had
  // left an entry in the table, this call would hand back an unfinished object.
  EXPECT_EQ(abortMessage([&] { FactoredVocab::createAndLoad(path("retry.fsv")); }),
            "Token '<unk>' not found in vocabulary");
  // The path string is the same as before, so a correct result shows that failures do not block a
  // later load of a repaired file.
  auto v = loadText("retry.fsv", kSmallSpec);
  EXPECT_EQ(v->size(), 6u);
  EXPECT_EQ(v->getUnkId(), Word::fromWordIndex(26));
}

TEST_F(FactoredVocabTest, UnsupportedOperationsAbort) {
  auto v = small();
  ByteRanges ranges;
  std::string text;
  // std::function lets lambdas of different types share one array. The output arguments are
  // captured by reference and must outlive the calls.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { v->create("x.fsv", {}, 0); }, "Factored vocab cannot be created on the fly"},
      {[&] { v->createFake(); }, "[data] Fake FactoredVocab vocabulary not supported"},
      {[&] { v->loadFromSerialized("bytes"); }, "loadFromSerialized(...) is not implemented for this VocabType."},
      {[&] { v->encodeWithByteRanges("the", ranges, false, true); },
       "encodeWithByteRanges(...) is not implemented for this VocabType."},
      {[&] { v->decodeWithByteRanges({}, text, ranges, false); },
       "decodeWithByteRanges(...) is not implemented for this VocabType."},
  };
  for(const auto& c : cases)
    EXPECT_EQ(abortMessage(c.first), c.second);
}

TEST_F(FactoredVocabTest, RandomWordsAreVocabularyWords) {
  auto v = small();
  for(int i = 0; i < 50; ++i) {
    Word w = v->randomWord();
    // The subscript is the real check, since it aborts on an incomplete word. Only 6 of the 36
    // indices are words, so drawing from the whole index space would almost surely be caught
    // within 50 rounds.
    EXPECT_NE((*v)[w], "");
  }
}

// Combinations are counted before anything is expanded: (lemmas using the groups) x (values per group).
// Four factor types of `values` values each, named by `width` bytes, all on one lemma.
std::string wideSpec(int values, std::size_t width) {
  std::string text = "_lemma\n";
  for(int t = 0; t < 4; ++t)
    text += "_t" + std::to_string(t) + "\n_t" + std::to_string(t) + " <-> _has_t" + std::to_string(t) + "\n";
  for(int t = 0; t < 4; ++t)
    for(int value = 0; value < values; ++value) {
      std::string name = "t" + std::to_string(t) + "v" + std::to_string(value);
      // Padding makes all names equally long, so the size of the words can be set apart from their
      // number. The width must not be smaller than the longest name, because the unsigned
      // subtraction would wrap to a huge count. The longest name used is "t3v69" with 5 bytes, and
      // the smallest width is 7.
      text += name + std::string(width - name.size(), 'x') + " : _t" + std::to_string(t) + "\n";
    }
  text += "w : _lemma _has_t0 _has_t1 _has_t2 _has_t3\n</s> : _lemma\n<unk> : _lemma\n";
  return text;
}

TEST_F(FactoredVocabTest, MapsThatExpandBeyondTheLimitAreRefused) {
  struct Refused {
    const char* file;
    int values;
    std::size_t width;
    std::string tail;
  } refused[] = {
      // 70^4 + 2 = 24,010,002 words from about 3 KB.
      {"wide.fsv", 70, 8, " would expand to more than 1048576 words (the most it may hold)"},
      // 32^4 + 2 = 1,048,578: just past 2^20.
      {"edge.fsv", 32, 8, " would expand to more than 1048576 words (the most it may hold)"},
      // 12^4 + 2 = 20,738 words, but names of 1000 bytes: 4 x 20,736 x 1001 bytes + 10 = 83 MB.
      {"long.fsv", 12, 1000,
       " would expand to words of more than 67108864 bytes in all (the most it may hold)"},
  };
  for(const auto& r : refused) {
    test::writeFile(path(r.file), wideSpec(r.values, r.width));
    EXPECT_EQ(abortMessage([&] { FactoredVocab::createAndLoad(path(r.file)); }),
              "[vocab] Factored vocabulary " + path(r.file) + r.tail);
  }
  // Long names on few words pass: 10^4 + 2 words of 33 bytes.
  test::writeFile(path("under.fsv"), wideSpec(10, 7));
  EXPECT_EQ(FactoredVocab::createAndLoad(path("under.fsv"))->size(), 10002u);

  // The small map has 2 x 2 + 1 + 1 = 6 words; the legacy pair 4 + 3 = 7.
  for(const char* stem : {"m1", "m2"}) {
    // Two stems with equal content are needed because a map that has loaded once is handed out
    // from the table and would not be counted again under another limit.
    test::writeFile(path(stem + std::string(".fl")), "</s>\n<unk>\nthe\ndog\n@CI\n@CN\n@WB\n@WBN\n");
    test::writeFile(path(stem + std::string(".fm")), "</s> </s>\n<unk> <unk>\nthe@CI@WB the @CI @WB\n");
  }
  // The limit itself is still allowed: the six words of the small map load with 6 and are refused
  // with 5, and the seven words of the legacy pair load with 7 and are refused with 6.
  struct Case {
    const char* file;
    std::uint64_t limit;
    bool loads;
  } cases[] = {{"a.fsv", 5, false}, {"b.fsv", 6, true}, {"m1.fm", 6, false}, {"m2.fm", 7, true}};
  for(const auto& c : cases) {
    if(std::string(c.file).find(".fsv") != std::string::npos)
      test::writeFile(path(c.file), kSmallSpec);
    FactoredVocab::limitExpansion(c.limit);
    std::string result = resultOrAbort([&] { return FactoredVocab::createAndLoad(path(c.file))->size(); });
    // The limit is static and outlives the test, so it is put back right after the load.
    // resultOrAbort turns a refusal into text, which means this line is reached in that case as
    // well.
    FactoredVocab::limitExpansion(FactoredVocab::kMaxExpandedWords);
    EXPECT_EQ(result.find("would expand to more than") == std::string::npos, c.loads) << c.file << ": " << result;
  }
}

// Last in the file: the object is handed out again, which logs once per process (checked above).
// Many threads ask for one map at once and read it while the others do: one object, one reading.
TEST_F(FactoredVocabTest, SharedVocabularyReadFromManyThreads) {
  test::writeFile(path("shared.fsv"), kSmallSpec);
  testing::internal::CaptureStderr();
  // Both vectors get their full size before the threads start. Each thread then writes only to its
  // own slot and nothing is reallocated, so no lock is needed here.
  std::vector<std::shared_ptr<FactoredVocab>> seen(8);
  std::vector<std::string> decoded(seen.size());
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop changes it while earlier threads are still
  // running.
  for(std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      seen[t] = FactoredVocab::createAndLoad(path("shared.fsv"));
      for(int i = 0; i < 200; ++i) {
        // "nothing" is no lemma and becomes "<unk>", and the end token follows, so the words are
        // 0, 4, 26 and 17. Word 1 of these, "the|cn|wbn", is printed once more at the end of the
        // expected text.
        Words words = seen[t]->encode("the|ci|wb the|cn|wbn nothing", true, true);
        decoded[t] = seen[t]->decode(words, false) + " " + seen[t]->word2string(words[1]);
      }
    });
  // The slots may be read only after all threads have joined, and the stderr capture stays open
  // until then so that it covers what they log.
  for(auto& thread : threads)
    thread.join();
  testing::internal::GetCapturedStderr();
  for(std::size_t t = 0; t < seen.size(); ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(decoded[t], "the|ci|wb the|cn|wbn <unk> </s> the|cn|wbn") << t;
  }
}

}  // namespace
}  // namespace valtren
