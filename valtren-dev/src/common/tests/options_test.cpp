/*
 * Checks the option store through its public calls: values go in by set, parse or merge and come
 * back converted by get, or as a YAML tree by copyYaml. Expected aborts run inside abortText,
 * which makes an abort throw and returns its message, so exact wording can be compared. Errors in
 * YAML text surface instead as yaml-cpp exceptions. Each test builds its own Options, so the only
 * state that outlives a test is the throw-on-abort setting.
 */
#include "common/options.h"

#include "common/tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace valtren {
namespace {

using namespace test;

// Shows the text held in the tree before get converts it. Meant for keys that hold a scalar.
std::string storedText(const Options& options, const char* key) { return options.copyYaml()[key].Scalar(); }

TEST(Options, NewObjectHasNothing) {
  Options options;
  EXPECT_FALSE(options.has("beam-size"));
  EXPECT_FALSE(options.hasAndNotEmpty("beam-size"));
  // Without a fallback a missing option aborts; the two-argument reads below return the fallback
  // instead.
  EXPECT_EQ(abortText([&] { options.get<int>("beam-size"); }), "Required option 'beam-size' has not been set");
  EXPECT_EQ(options.get<int>("beam-size", 6), 6);
  EXPECT_EQ(options.get<std::string>("output", "stdout"), "stdout");
  // An untouched object gives a null node, not an empty map.
  EXPECT_TRUE(options.copyYaml().IsNull());
}

TEST(Options, MissingOptionAbortNamesReaderAndSource) {
  Options options;
  // Capturing must start before the abort, because abortText lets the log go to stderr while the
  // exception is raised.
  testing::internal::CaptureStderr();
  abortText([&] { options.get<std::vector<std::string>>("vocabs"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: Required option 'vocabs' has not been set\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Aborted from valtren::Options::get in valtren-dev/src/common/options:"), std::string::npos) << err;
}

TEST(Options, ReadsFollowWrites) {
  Options options;
  options.set("beam-size", 4);
  EXPECT_EQ(options.get<int>("beam-size"), 4);
  // Two writes with no read between them: the later one must win, and the 4 already read must not
  // linger.
  options.set("beam-size", 8);
  options.set("beam-size", 9);
  EXPECT_EQ(options.get<int>("beam-size"), 9);
  EXPECT_EQ(storedText(options, "beam-size"), "9");
}

TEST(Options, ValuesReadBackByTheirText) {
  Options options;
  options.set("workspace", size_t(5000000000));
  options.set("count", std::string("5"));
  // A literal is a pointer and could convert to bool. It must be kept as text: had it become a
  // bool, the read below would return true rather than abort.
  options.set("alignment", "soft");
  // yaml-cpp's own bool conversion takes y as true; the bool read here refuses it.
  options.set("letter", "y");
  options.set("quiet", true);
  options.set("vocab", "010");
  options.set("enumerated", std::memory_order_release);
  // 5000000000 - 4294967296 = 705032704. A narrow read of a large value wraps without an abort,
  // while the size_t read below gets the full number.
  EXPECT_EQ(options.get<int>("workspace"), 705032704);  // low 32 bits
  EXPECT_EQ(options.get<float>("workspace"), 5e9f);
  EXPECT_EQ(options.get<size_t>("workspace"), 5000000000u);
  EXPECT_EQ(options.get<int>("count"), 5);
  EXPECT_EQ(abortText([&] { options.get<bool>("alignment"); }), "Not implemented");
  EXPECT_EQ(abortText([&] { options.get<bool>("letter"); }), "Not implemented");
  EXPECT_TRUE(options.get<bool>("quiet"));
  EXPECT_EQ(storedText(options, "quiet"), "true");
  EXPECT_EQ(options.get<std::string>("vocab"), "010");
  // The leading zero makes the integer read octal: 1 * 8 + 0 = 8. The string read above still sees
  // all three characters.
  EXPECT_EQ(options.get<int>("vocab"), 8);
  EXPECT_EQ(options.get<int>("enumerated"), static_cast<int>(std::memory_order_release));
}

TEST(Options, FloatsRoundTripWithFewestDigits) {
  struct Case {
    float value;
    const char* text;  // nullptr: only the round trip is checked
  } cases[] = {{0.1f, "0.1"},
               {1e-9f, "1e-09"},
               {0.5f, "0.5"},
               {3.0f, "3"},
               {-2.25f, "-2.25"},
               {16777216.0f, "16777216"},
               {0.3f, nullptr},
               {1.0f / 3.0f, nullptr},
               {123456.789f, nullptr},
               {std::numeric_limits<float>::max(), nullptr},
               {std::numeric_limits<float>::min(), nullptr},
               {std::numeric_limits<float>::denorm_min(), nullptr},
               {std::nextafter(1.0f, 2.0f), nullptr},  // needs 9 digits
               {std::numeric_limits<float>::infinity(), ".inf"},
               {-std::numeric_limits<float>::infinity(), "-.inf"}};
  for(const auto& c : cases) {
    Options options;
    options.set("x", c.value);
    if(c.text) {
      EXPECT_EQ(storedText(options, "x"), c.text);
    }
    // Exact equality is intended, since text one digit too short may read back as a neighbouring
    // float. NaN equals nothing, itself included, so it is tested apart from the table.
    EXPECT_EQ(options.get<float>("x"), c.value) << storedText(options, "x");
  }
  Options options;
  options.set("x", std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(options.get<float>("x")));
  options.set("x", 0.1f);
  // Had the float been widened to double before printing, the text would show extra digits, such
  // as 0.10000000149011612.
  EXPECT_EQ(options.get<std::string>("x"), "0.1");
}

TEST(Options, NullValueIsPresentButNotConvertible) {
  Options options;
  // Nothing after the colon and ~ both give null. The key still exists, so get does not use its
  // fallback and goes on to the conversion, which aborts.
  options.parse("beam-size:\nvocabs: ~\n");
  EXPECT_TRUE(options.has("beam-size"));
  EXPECT_EQ(abortText([&] { options.get<int>("beam-size"); }), "Node is not a scalar node");
  EXPECT_EQ(abortText([&] { options.get<int>("beam-size", 5); }), "Node is not a scalar node");
  EXPECT_EQ(abortText([&] { options.get<std::vector<std::string>>("vocabs", {}); }), "Node is not a sequence node");
  EXPECT_EQ(abortText([&] { options.hasAndNotEmpty("beam-size"); }), "Wrong node type");
}

TEST(Options, HasAndNotEmpty) {
  Options options;
  // Emptiness is judged by length, not by truth: '' and [] are empty, while false and 0 are
  // non-empty text. An absent key gives false, but a map aborts.
  options.parse("text: ''\nnone: []\nflag: false\nzero: 0\none: [a]\nword: x\nmap: {a: 1}\n");
  struct Case {
    const char* key;
    bool expected;
  } cases[] = {{"text", false}, {"none", false}, {"flag", true}, {"zero", true},
               {"one", true},   {"word", true},  {"absent", false}};
  for(const auto& c : cases)
    EXPECT_EQ(options.hasAndNotEmpty(c.key), c.expected) << c.key;
  EXPECT_EQ(abortText([&] { options.hasAndNotEmpty("map"); }), "Wrong node type");
}

TEST(Options, SetSeveralPairsAndLists) {
  Options options;
  // Arguments are read as key, value, key, value, and each value may have its own type.
  options.set("workspace", size_t(512), "mini-batch-words", 1000, "alignment", std::string("soft"), "quiet", true);
  options.set("vocabs", std::vector<std::string>{"a.spm", "b.spm"}, "dims", std::vector<int>{1, -2},
              "scales", std::vector<float>{0.1f, 2.0f});
  EXPECT_EQ(options.get<size_t>("workspace"), 512u);
  EXPECT_EQ(options.get<int>("mini-batch-words"), 1000);
  EXPECT_EQ(options.get<std::string>("alignment"), "soft");
  EXPECT_TRUE(options.get<bool>("quiet"));
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(options.get<std::vector<std::string>>("vocabs"), (std::vector<std::string>{"a.spm", "b.spm"}));
  EXPECT_EQ(options.get<std::vector<int>>("dims"), (std::vector<int>{1, -2}));
  EXPECT_EQ(options.get<std::vector<float>>("scales"), (std::vector<float>{0.1f, 2.0f}));
}

TEST(Options, MergeKeepsOrReplacesWholeValues) {
  Options options;
  options.parse("precision: [float32]\nnested: {a: 1, b: 2}\nempty: ~\n");
  // By default existing keys win: precision stays float32 and only the absent key added comes in.
  options.merge(YAML::Load("{precision: [int8], nested: {c: 3}, empty: 1, added: 7}"));
  EXPECT_EQ(options.get<std::vector<std::string>>("precision"), std::vector<std::string>{"float32"});
  EXPECT_TRUE(options.copyYaml()["empty"].IsNull());  // null counts as set
  EXPECT_EQ(options.get<int>("added"), 7);

  // With true the incoming value replaces the old one whole. Nested maps are not combined, so {a:
  // 1, b: 2} becomes {c: 3} with size 1, not 3.
  options.merge(YAML::Load("{precision: [int8], nested: {c: 3}}"), true);
  EXPECT_EQ(options.get<std::vector<std::string>>("precision"), std::vector<std::string>{"int8"});
  YAML::Node nested = options.copyYaml()["nested"];
  EXPECT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested["c"].as<int>(), 3);

  auto defaults = std::make_shared<Options>();
  defaults->set("beam-size", 12);
  defaults->set("added", 1);
  // Merging from another Options also keeps what is set: beam-size was absent and becomes 12,
  // while added stays 7.
  options.merge(defaults);
  EXPECT_EQ(options.get<int>("beam-size"), 12);
  EXPECT_EQ(options.get<int>("added"), 7);

  Options empty;
  // Merging an empty map must not turn the null tree into an empty map.
  empty.merge(YAML::Node(YAML::NodeType::Map));
  EXPECT_TRUE(empty.copyYaml().IsNull());
  EXPECT_FALSE(empty.has("x"));
}

TEST(Options, ParseReplacesTopLevelKeys) {
  Options options;
  options.set("beam-size", 4);
  options.set("normalize", 0.6f);
  // Unlike a default merge, parse overwrites: beam-size goes from 4 to 6, while normalize, absent
  // from the text, is kept.
  options.parse("beam-size: 6\nmodels: [model.npz]\n");
  EXPECT_EQ(options.get<int>("beam-size"), 6);
  EXPECT_EQ(options.get<float>("normalize"), 0.6f);
  EXPECT_EQ(options.get<std::vector<std::string>>("models"), std::vector<std::string>{"model.npz"});
  // Empty text and a lone scalar carry no keys; they are accepted and change nothing.
  options.parse("");
  options.parse("just-a-scalar");
  EXPECT_EQ(options.get<int>("beam-size"), 6);
  // A top-level list, malformed text and a key that is itself a list each throw their own yaml-cpp
  // exception.
  EXPECT_THROW(options.parse("[a, b]"), YAML::InvalidNode);
  EXPECT_THROW(options.parse("a: [b"), YAML::ParserException);
  EXPECT_THROW(options.parse("? [k]\n: v\n"), YAML::TypedBadConversion<std::string>);
}

TEST(Options, CopiesAreIndependentAndFresh) {
  Options source;
  source.set("beam-size", 4);
  source.set("vocabs", std::vector<std::string>{"v.spm"});
  Options copy(source);  // made while the source is stale
  EXPECT_EQ(copy.get<int>("beam-size"), 4);
  copy.set("beam-size", 5);
  Options cloned = source.clone();
  // An empty list in the clone must leave the source's single vocabulary in place.
  cloned.set("vocabs", std::vector<std::string>{});
  EXPECT_EQ(source.get<int>("beam-size"), 4);
  EXPECT_EQ(source.get<std::vector<std::string>>("vocabs").size(), 1u);
  EXPECT_EQ(copy.get<int>("beam-size"), 5);

  YAML::Node tree = source.copyYaml();
  // Copies of a YAML::Node share their data, so this write would reach the source if copyYaml
  // handed out its own tree instead of a separate one.
  tree["beam-size"] = "7";
  EXPECT_EQ(source.get<int>("beam-size"), 4);
}

TEST(Options, NonAsciiKeys) {
  Options options;
  // The key holds UTF-8 bytes above 0x7F, which are negative where char is signed. The hex escape
  // ends before the s, as s is not a hex digit.
  options.set("r\xC3\xA9sum\xC3\xA9", 3);
  options.set("resume", 4);
  EXPECT_EQ(options.get<int>("r\xC3\xA9sum\xC3\xA9"), 3);
  EXPECT_EQ(options.get<int>(std::string("resume")), 4);
}

}  // namespace
}  // namespace valtren
