/*
 * Checks the string, UTF-8, case-mapping, hashing and version helpers, mostly with tables of
 * inputs and expected results run by one loop per test. The UTF-8 tests cover two policies for bad
 * bytes: the converters must throw, while the case mappers must substitute U+FFFD and go on.
 * Non-ASCII text in the tables is spelled as byte escapes, so the expected encoding can be read
 * off the row.
 */
#include "common/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace valtren {
namespace utils {
namespace {

using Pieces = std::vector<std::string>;

// The same delimiter " \t" appears in both modes to tell them apart. With anyOf either byte
// separates; without it both bytes must occur in that order, so "a\t b" stays one piece.
TEST(Split, DropsEmptyPieces) {
  struct Case {
    std::string line;
    std::string delimiter;
    bool anyOf;
    Pieces expected;
  } cases[] = {
      {" a  b ", " ", false, {"a", "b"}},
      {"a|b|", "|", false, {"a", "b"}},
      {"a \tb", " \t", true, {"a", "b"}},
      {"a \tb", " \t", false, {"a", "b"}},
      {"a\t b", " \t", false, {"a\t b"}},
      {"x||y||", "||", false, {"x", "y"}},
      {"|||", "|", false, {}},
      {"", " ", false, {}},
      {"word", " ", false, {"word"}},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(split(c.line, c.delimiter, c.anyOf), c.expected) << "'" << c.line << "'";
    // The stale entry must vanish, which shows that the overload filling a vector clears it first
    // instead of appending.
    Pieces filled = {"stale"};
    split(c.line, filled, c.delimiter, c.anyOf);
    EXPECT_EQ(filled, c.expected) << "'" << c.line << "'";
  }
  // The tab at the end must not produce an empty last piece.
  EXPECT_EQ(splitAny("a \tb\t", " \t"), (Pieces{"a", "b"}));
}

// Empty words are kept here, whereas split drops empty pieces, so splitting a joined string need
// not give back the same list. The last case relies on the default delimiter, a single space.
TEST(Join, PutsDelimiterBetweenOnly) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"one"}, ", "), "one");
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(join({"a", "b"}), "a b");
}

// Two edge rows matter most: text made only of set bytes becomes empty from either side, and an
// empty set removes nothing.
TEST(Trim, RemovesSetBytesAtBothEnds) {
  struct Case {
    std::string text;
    std::string set;
    std::string both, left, right;
  } cases[] = {
      {" \ta b\n", " \t\n", "a b", "a b\n", " \ta b"},
      {"xxaxx", "x", "a", "axx", "xxa"},
      {"xxxx", "x", "", "", ""},
      {" a ", "", " a ", " a ", " a "},
      {"", " ", "", "", ""},
  };
  for(const auto& c : cases) {
    // The trim functions edit their argument, so each one needs its own copy of the text.
    std::string both = c.text, left = c.text, right = c.text;
    EXPECT_EQ(trim(both, c.set), c.both);
    EXPECT_EQ(both, c.both);  // in place
    EXPECT_EQ(trimLeft(left, c.set), c.left);
    EXPECT_EQ(trimRight(right, c.set), c.right);
  }
  // A named variable is needed because trim takes a non-const reference, which a literal cannot
  // bind to.
  std::string blanks = "\t value \n";
  EXPECT_EQ(trim(blanks), "value");
}

TEST(Affixes, CompareBytes) {
  EXPECT_TRUE(startsWith("model.npz", "model"));
  EXPECT_TRUE(startsWith("model", ""));
  // Text shorter than the affix must give false, here and in the last endsWith case, where only
  // the dot is lacking.
  EXPECT_FALSE(startsWith("mo", "model"));
  EXPECT_TRUE(endsWith("model.npz", ".npz"));
  EXPECT_TRUE(endsWith("", ""));
  EXPECT_FALSE(endsWith("npz", ".npz"));
}

TEST(ReplaceAll, NeverRescansReplacedText) {
  // The replacement contains the search text, so a search that resumed inside the inserted part
  // would never end.
  EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(replaceAll("x|cn|wb y|cn|wb", "|cn|wb", "|ci|wb"), "x|ci|wb y|ci|wb");
  EXPECT_EQ(replaceAll("abab", "ab", ""), "");
  EXPECT_EQ(replaceAll("none", "x", "y"), "none");
}

// The rows sit on both sides of the first comma (999 and 1000) and at the largest 64-bit value,
// whose 20 digits take six commas.
TEST(FormatThousands, GroupsByThree) {
  struct Case {
    std::uint64_t number;
    const char* text;
  } cases[] = {{0, "0"},           {999, "999"},         {1000, "1,000"},         {1234, "1,234"},
               {123456, "123,456"}, {1234567, "1,234,567"}, {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for(const auto& c : cases)
    EXPECT_EQ(formatThousands(c.number), c.text);
}

// The rows cover sequences of one to four bytes, up to the last code point U+10FFFF. Literals such
// as "\x9F" "e" are split because a hex escape would otherwise take the following "e" as another
// digit.
TEST(Utf8, ConvertsToCodePointsAndBack) {
  struct Case {
    std::string utf8;
    std::u32string codePoints;
  } cases[] = {
      {"", U""},
      {"abc", U"abc"},
      {"stra\xC3\x9F" "e", U"stra\u00DFe"},
      {"\xE2\xB1\xB0", U"\u2C70"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf32(c.utf8), c.codePoints) << c.utf8;
    EXPECT_EQ(utf8FromUtf32(c.codePoints), c.utf8) << c.utf8;
    std::wstring wide = utf8ToWide(c.utf8);
    // Copying the wide string unit by unit gives the code points only if each wide character holds
    // a whole one.
    EXPECT_EQ(std::u32string(wide.begin(), wide.end()), c.codePoints) << c.utf8;
    EXPECT_EQ(utf8FromWide(wide), c.utf8) << c.utf8;
  }
}

TEST(Utf8, RejectsMalformedText) {
  const char* malformed[] = {
      "ab\xC3",              // cut short at the end
      "\x80",                // continuation byte where a sequence starts
      "\xC3(",               // missing continuation byte
      "\xE2\x82",            // three-byte sequence cut short
      "\xF4\x90\x80\x80",    // above U+10FFFF
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "\xC0\xAF",            // overlong "/"
      "\xE0\x80\xAF",        // overlong "/"
  };
  for(const char* text : malformed) {
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
    // types, so without it the list would have no common element type.
    for(auto convert : {+[](const std::string& s) { utf8ToUtf32(s); }, +[](const std::string& s) { utf8ToWide(s); }}) {
      // A try block is used instead of EXPECT_THROW so that the message can be compared as well as
      // the exception type.
      try {
        convert(text);
        ADD_FAILURE() << "accepted " << ::testing::PrintToString(std::string(text));
      } catch(const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
      }
    }
  }
  // 0x110000 is the first value past the Unicode range, so the encoder must refuse it just as the
  // decoders refuse its byte form.
  EXPECT_THROW(utf8FromUtf32(std::u32string(1, char32_t(0x110000))), std::range_error);
}

// The expected values follow the letter table in utils.cpp rather than full Unicode case rules, so
// adding or reordering pairs there can change these rows.
TEST(CaseMapping, UsesTheLetterTable) {
  struct Case {
    std::string (*map)(const std::string&);
    std::string text;
    std::string expected;
  } cases[] = {
      {utf8ToUpper, "stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},          // sharp s has no entry
      {utf8ToLower, "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // never the final sigma
      {utf8ToUpper, "\xCF\x82", "\xCE\xA3"},                          // final sigma goes up
      {utf8ToUpper, "\xCF\x81", "\xCF\x81"},                          // rho is not in the table
      {utf8ToLower, "I", "i"},
      {utf8ToUpper, "\xC4\xB1", "I"},                                 // dotless i
      {utf8ToUpper, "\xC9\x92", "\xE2\xB1\xB0"},                      // two bytes become three
      {utf8ToLower, "\xE2\xB1\xB0", "\xC9\x92"},
      {utf8ToUpper, "\xD5\xA1\xD5\xA2", "\xD4\xB1\xD5\xA2"},          // only some Armenian letters
      {utf8ToUpper, "\xD0\xB6\xD1\x91\xD0\xBB", "\xD0\x96\xD0\x81\xD0\x9B"},
      {utf8ToUpper, "\xC2\xB5", "\xC2\xB5"},                          // micro sign
      {utf8Capitalized, "\xC3\xA9" "COLE", "\xC3\x89" "cole"},
      {utf8Capitalized, "1ABC", "1abc"},
      {utf8Capitalized, "", ""},
      {utf8ToLower, "Hello, World!", "hello, world!"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(c.map(c.text), c.expected) << c.text;
  EXPECT_EQ(UTF8Mapper::instance().mapCodePoint(U'a', false), U'A');
  // A capital has no entry in the upper-case direction and must come back unchanged.
  EXPECT_EQ(UTF8Mapper::instance().mapCodePoint(U'A', false), U'A');
  EXPECT_EQ(UTF8Mapper::instance().mapCodePoint(U'\u03A3', true), U'\u03C3');
}

// After a failed decode exactly one byte is skipped. In "\xE2\x82q" both leading bytes fail in
// turn, giving two replacement characters before the "Q". In the capitalising row the bad byte
// uses up the first position, so the É after it is lowered.
TEST(CaseMapping, ReplacesEachMalformedByteInsteadOfThrowing) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string (*map)(const std::string&);
    std::string text;
    std::string expected;
  } cases[] = {
      {utf8ToUpper, "ab\xC3", "AB" + fffd},                       // cut short at the end
      {utf8ToUpper, "\x80x", fffd + "X"},                         // stray continuation byte
      {utf8ToLower, "\xC3(A", fffd + "(a"},                       // missing continuation byte
      {utf8ToUpper, "\xE2\x82q", fffd + fffd + "Q"},              // cut short: one per byte
      {utf8ToUpper, "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {utf8ToUpper, "\xC0\xAF\xC3\xA9", fffd + fffd + "\xC3\x89"},  // overlong "/", then é
      {utf8Capitalized, "\xFF\xC3\x89" "COLE", fffd + "\xC3\xA9" "cole"},  // the rest still lower-cased
  };
  for(const auto& c : cases)
    EXPECT_EQ(c.map(c.text), c.expected) << ::testing::PrintToString(c.text);
}

// Small words stay lower case even at the start of the text, and existing capitals are never
// lowered. A letter after "(" or a digit does not start a word, which is why "(hello" and "3rd"
// stay as they are.
TEST(EnglishTitleCase, CapitalisesWordsButSmallOnes) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"the lord of the rings", "the Lord of the Rings"},
      {"the cat sat", "the Cat Sat"},
      {"well-known", "Well-Known"},
      {"o'neil", "O'neil"},
      {"(hello", "(hello"},
      {"3rd", "3rd"},
      {"x2y", "X2y"},
      {"\xC3\xA9 t", "\xC3\xA9 T"},
      {"say \"yes\"", "Say \"Yes\""},
      {"The Of", "The Of"},
      {"", ""},
  };
  for(const auto& c : cases)
    EXPECT_EQ(englishTitleCase(c.text), c.expected) << c.text;
}

TEST(HashCombine, FoldsFnv1aOfTheBytes) {
  // FNV-1a of one byte b: (offset ^ b) * prime.
  const std::uint64_t hashOfOne = (0xcbf29ce484222325ull ^ 1u) * 0x100000001b3ull;
  // With a seed of zero the shifted terms vanish, leaving the hash plus the constant; the second
  // round below starts from a non-zero seed to cover them.
  std::size_t seed = 0;
  hashCombine(seed, std::uint8_t(1));
  EXPECT_EQ(seed, hashOfOne + 0x9e3779b9ull);

  std::size_t again = seed;
  hashCombine(again, std::uint8_t(1));
  EXPECT_EQ(again, seed ^ (hashOfOne + 0x9e3779b9ull + (seed << 6) + (seed >> 2)));

  // The two zeros compare equal as floats but differ in their sign bit, so hashing the bytes must
  // tell them apart.
  std::size_t positive = 0, negative = 0;
  hashCombine(positive, 0.0f);
  hashCombine(negative, -0.0f);
  EXPECT_NE(positive, negative);  // hashed as stored
}

TEST(BuildVersion, NamesVersionAndCommit) {
  std::string version = buildVersion();
  ASSERT_EQ(version[0], 'v') << version;
  // "vX.Y.Z abcdef0 YYYY-MM-DD hh:mm:ss +hhmm"
  std::vector<std::string> parts = split(version, " ");
  // This has to stop the test on failure, since the lines below index all five parts.
  ASSERT_EQ(parts.size(), 5u) << version;
  EXPECT_EQ(split(parts[0].substr(1), ".").size(), 3u) << version;
  EXPECT_EQ(parts[1].size(), 7u) << version;
  EXPECT_EQ(parts[2].size(), 10u) << version;
  EXPECT_EQ(parts[3].size(), 8u) << version;
  EXPECT_EQ(parts[4].size(), 5u) << version;
}

}  // namespace
}  // namespace utils
}  // namespace valtren
