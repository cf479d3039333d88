/*
 * Fixes how YAML options become a FastOpt tree that is looked up by hashed keys. optionKeyHash
 * turns a key into 64 bits, PerfectHash gives the keys of one map distinct slots, and FastOpt
 * stores each child in its slot with its key hash, so that a lookup can tell a wrong key from a
 * right one. Scalars get their type once, when the tree is built, and As<T> then converts that
 * typed value on reading. Hash values, table sizes and abort texts are compared exactly, so
 * changing one of them breaks a test here.
 */
#include "common/fastopt.h"

#include "common/tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <variant>

namespace valtren {
namespace {

using Kind = FastOpt::NodeKind;
using fastopt_helpers::As;

using namespace test;

// Bytes above 0x7F are sign-extended before the xor. For "\xC3\xA9" the first step uses
// 0xFFFFFFFFFFFFFFC3, not 0xC3, and the result ends in 3001; with unsigned bytes it would end in
// 1e01. Plain ASCII keys hash the same either way.
TEST(OptionKeyHash, SignedByteFnv1a) {
  EXPECT_EQ(optionKeyHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(optionKeyHash("abc"), 0xe71fa2190541574bULL);
  EXPECT_EQ(optionKeyHash("\xC3\xA9"), 0x080d7307b4cc3001ULL);
  // The explicit length keeps the NUL and the letters after it in the string, yet the hash takes a
  // C string and stops at the NUL.
  const std::string withNul("ab\0cd", 5);
  EXPECT_EQ(optionKeyHash(withNul.c_str()), optionKeyHash("ab"));
}

// Fixes both mixing functions for one key with 123456, the seed that the next test finds in a
// finished table.
TEST(PerfectHash, MixingOfOneKey) {
  const uint64_t k = optionKeyHash("abc");
  EXPECT_EQ(perfectHashBucketHash(k, 123456), 0xaa336b1eu);
  EXPECT_EQ(perfectHashSlotHash(1, k, 123456), 0x2e01911cu);
}

TEST(PerfectHash, LayoutOfSixOptionKeys) {
  const char* names[] = {"beam-size", "normalize", "max-length-factor", "mini-batch", "maxi-batch", "workspace"};
  std::vector<uint64_t> keys;
  for(const char* n : names)
    keys.push_back(optionKeyHash(n));
  PerfectHash ph(keys);
  const PerfectHashTable& t = ph.table();
  EXPECT_EQ(t.seed, 123456u);
  EXPECT_EQ(t.bucketCount, 1u);
  EXPECT_EQ(t.slotCount, 8u);
  EXPECT_EQ(t.displacements[0], 1u);
  // Expected slot of each name, in the order of `names`. Six keys in eight slots leave slots 1 and
  // 3 unused.
  const uint32_t slots[] = {6, 5, 4, 0, 2, 7};
  for(size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(ph[keys[i]], slots[i]) << names[i];
}

// Slot counts are powers of two, but a completely full table is not always accepted: 4 keys fit in
// 4 slots, while 16 take 32 and 1000 take 2048. Zero keys still give one bucket and one slot, so
// that a lookup in an empty map has a place to look.
TEST(PerfectHash, SizesAndDistinctSlots) {
  struct Case {
    size_t keys, buckets, slots;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 1, 2}, {3, 1, 4}, {4, 1, 4}, {5, 1, 8},
               {9, 2, 16}, {16, 4, 32}, {100, 32, 128}, {1000, 256, 2048}};
  for(const auto& c : cases) {
    std::vector<uint64_t> keys;
    for(size_t i = 0; i < c.keys; ++i)
      keys.push_back(optionKeyHash(("key-" + std::to_string(i)).c_str()));
    PerfectHash ph(keys);
    EXPECT_EQ(ph.table().bucketCount, c.buckets) << c.keys;
    EXPECT_EQ(ph.size(), c.slots) << c.keys;
    // A set drops duplicates, so it reaches the number of keys only when no two keys share a slot.
    std::set<uint32_t> used;
    for(uint64_t k : keys) {
      uint32_t slot = ph[k];
      EXPECT_LT(slot, c.slots);
      used.insert(slot);
    }
    EXPECT_EQ(used.size(), c.keys) << "slots collide for " << c.keys << " keys";
  }
}

// Two equal keys hash alike under every displacement, so no search could separate them. The
// constructor has to detect this and abort.
TEST(PerfectHash, RepeatedKeyFailsInsteadOfSearchingForever) {
  EXPECT_EQ(abortText([] { PerfectHash ph(std::vector<uint64_t>{5, 7, 5}); }), "PHF error 22");
}

struct ScalarCase {
  const char* text;
  Kind kind;
  // The alternative must match `kind`, because std::get throws for a different one. Integers and
  // texts are written with explicit types so that a literal cannot select the wrong alternative.
  std::variant<bool, int64_t, double, std::string> value;
};

TEST(FastOptScalar, TypedOnceFromText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Boolean words count in lower case, capitalised or in full capitals, so "oN" stays text, as do
  // single letters. A leading 0 means octal, which makes "010" 8; "08" is no octal number and
  // falls through to 8.0. Integers too large for 64 bits become doubles. A trailing space is
  // tolerated but a leading one makes the value text, and infinity needs its dot.
  const ScalarCase cases[] = {
      {"yes", Kind::Bool, true},          {"Off", Kind::Bool, false},
      {"TRUE", Kind::Bool, true},         {"oN", Kind::String, std::string("oN")},
      {"y", Kind::String, std::string("y")}, {"n", Kind::String, std::string("n")},
      {"T", Kind::String, std::string("T")}, {"F", Kind::String, std::string("F")},
      {"1", Kind::Int64, int64_t(1)},     {"-7", Kind::Int64, int64_t(-7)},
      {"+5", Kind::Int64, int64_t(5)},    {"010", Kind::Int64, int64_t(8)},
      {"0x1F", Kind::Int64, int64_t(31)}, {"-0x10", Kind::Int64, int64_t(-16)},
      {"0", Kind::Int64, int64_t(0)},     {"7 ", Kind::Int64, int64_t(7)},
      {"9223372036854775807", Kind::Int64, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", Kind::Int64, std::numeric_limits<int64_t>::min()},
      {"08", Kind::Float64, 8.0},         {"1e3", Kind::Float64, 1000.0},
      {"99999999999999999999", Kind::Float64, 1e20},
      {"2.5 ", Kind::Float64, 2.5},       {".5", Kind::Float64, 0.5},
      {"-1.", Kind::Float64, -1.0},       {"1.5e-3", Kind::Float64, 0.0015},
      {"+.INF", Kind::Float64, inf},      {".inf", Kind::Float64, inf},
      {"-.Inf", Kind::Float64, -inf},     {" 2", Kind::String, std::string(" 2")},
      {"inf", Kind::String, std::string("inf")}, {"nan", Kind::String, std::string("nan")},
      {"0x", Kind::String, std::string("0x")},   {"1e", Kind::String, std::string("1e")},
      {"1,5", Kind::String, std::string("1,5")}, {"-", Kind::String, std::string("-")},
      {"", Kind::String, std::string("")},       {"model.npz", Kind::String, std::string("model.npz")},
  };
  for(const auto& c : cases) {
    FastOpt node(YAML::Node(std::string(c.text)));
    // Stops the test on a wrong kind, before the typed reads below are tried on it.
    ASSERT_EQ(node.kind(), c.kind) << "'" << c.text << "'";
    EXPECT_EQ(node.size(), 0u);
    switch(c.kind) {
      case Kind::Bool: EXPECT_EQ(node.value<bool>(), std::get<bool>(c.value)) << c.text; break;
      case Kind::Int64: EXPECT_EQ(node.value<int64_t>(), std::get<int64_t>(c.value)) << c.text; break;
      case Kind::Float64: EXPECT_EQ(node.value<double>(), std::get<double>(c.value)) << c.text; break;
      default: EXPECT_EQ(node.value<std::string>(), std::get<std::string>(c.value)) << c.text;
    }
    // The source spelling is kept beside the typed value: "010" has the value 8 but still gives
    // "010" here.
    EXPECT_EQ(node.text(), c.text);
  }
  // Kept out of the table because NaN is not equal to itself and would fail any EXPECT_EQ.
  FastOpt nan(YAML::Node(".NaN"));
  ASSERT_EQ(nan.kind(), Kind::Float64);
  EXPECT_TRUE(std::isnan(nan.value<double>()));
}

TEST(FastOptTree, NullSequenceAndMap) {
  EXPECT_EQ(FastOpt(YAML::Node()).kind(), Kind::Null);
  EXPECT_EQ(FastOpt(YAML::Load("~")).kind(), Kind::Null);
  // An undefined node made directly counts as null, whereas the result of looking up a missing map
  // key throws below.
  EXPECT_EQ(FastOpt(YAML::Node(YAML::NodeType::Undefined)).kind(), Kind::Null);
  const YAML::Node map = YAML::Load("{a: 1}");
  EXPECT_THROW(FastOpt{map["missing"]}, YAML::InvalidNode);  // the library's error passes through

  FastOpt seq(YAML::Load("[x, [1, 2]]"));
  ASSERT_TRUE(seq.isSequence());
  EXPECT_EQ(seq.size(), 2u);
  // The children of a sequence use their index as key hash, which is why the failed lookup below
  // reports "Unseen key 2".
  EXPECT_EQ(seq[0].keyHash(), 0u);
  EXPECT_EQ(seq[1].keyHash(), 1u);
  EXPECT_EQ(seq[1][1].value<int64_t>(), 2);
  EXPECT_EQ(abortText([&] { seq[2]; }), "Unseen key 2");
  // A text key is hashed as for a map, and the hash matches neither index 0 nor 1.
  EXPECT_EQ(abortText([&] { seq["abc"]; }), "Unseen key " + std::to_string(optionKeyHash("abc")));
  // Looks for a key, not for an element with this value.
  EXPECT_FALSE(seq.has("x"));

  FastOpt tree(YAML::Load("{beam-size: 4, empty: ~, nested: {b: [1]}, \xC3\xA9t\xC3\xA9: 3}"));
  ASSERT_TRUE(tree.isMap());
  EXPECT_EQ(tree.size(), 4u);
  // Four keys fill all four slots, so an absent key such as "beam" always lands on a slot in use.
  // Only comparing the stored key hash shows that it is not there.
  EXPECT_EQ(tree.slotCount(), 4u);
  EXPECT_EQ(tree["beam-size"].value<int64_t>(), 4);
  EXPECT_EQ(tree["beam-size"].keyHash(), optionKeyHash("beam-size"));
  EXPECT_EQ(tree["nested"]["b"][0].value<int64_t>(), 1);
  EXPECT_EQ(tree["\xC3\xA9t\xC3\xA9"].value<int64_t>(), 3);
  EXPECT_TRUE(tree.has("empty"));  // a null value is present
  EXPECT_TRUE(tree["empty"].isNull());
  EXPECT_FALSE(tree.has("beam"));
  EXPECT_EQ(abortText([&] { tree["beam"]; }), "Unseen key " + std::to_string(optionKeyHash("beam")));
  EXPECT_EQ(abortText([&] { tree["beam-size"]["x"]; }), "Not a sequence or map node");
}

TEST(FastOptTree, EmptyMapAndRepeatedKey) {
  FastOpt empty(YAML::Load("{}"));
  ASSERT_TRUE(empty.isMap());
  EXPECT_EQ(empty.size(), 0u);
  // The empty map still owns a hash with one slot and no child in it, so lookups take the same
  // path as in other maps.
  EXPECT_EQ(empty.slotCount(), 1u);
  EXPECT_EQ(empty.perfectHash()->table().bucketCount, 1u);
  EXPECT_FALSE(empty.childAt(0));
  EXPECT_FALSE(empty.has("a"));
  EXPECT_EQ(abortText([&] { empty["a"]; }), "Unseen key " + std::to_string(optionKeyHash("a")));

  // The last value wins and the key counts once. The repetition has to be removed before hashing,
  // since PerfectHash aborts on equal keys.
  FastOpt twice(YAML::Load("{a: 1, b: 2, a: 3}"));
  EXPECT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice["a"].value<int64_t>(), 3);
}

// Keys are converted to text first. A list or a null cannot be, and the library's error comes
// through unchanged.
TEST(FastOptTree, KeysMustBeScalars) {
  EXPECT_THROW(FastOpt{YAML::Load("{[1]: x}")}, YAML::TypedBadConversion<std::string>);
  EXPECT_THROW(FastOpt{YAML::Load("{~: x}")}, YAML::TypedBadConversion<std::string>);
}

// An alias inside its own anchor makes a tree without end; nesting as deep as the limit is read.
TEST(FastOptTree, EndlessNestingIsRefused) {
  const std::string message = "Options nest deeper than 64 levels: is an alias used inside its own anchor?";
  EXPECT_EQ(abortText([] { FastOpt{YAML::Load("a: &x {k: [1, *x]}")}; }), message);
  // With 64 brackets the number inside is still read; the extra pair added below makes 65 levels
  // and is refused.
  std::string deep(64, '['), closing(64, ']');
  EXPECT_TRUE(FastOpt{YAML::Load(deep + "1" + closing)}.isSequence());
  EXPECT_EQ(abortText([&] { FastOpt{YAML::Load("[" + deep + "1" + closing + "]")}; }), message);
}

// The key hash tells where a node sits in its parent, so it stays in place while the contents
// change sides.
TEST(FastOptTree, SwapKeepsKeyHash) {
  FastOpt a(YAML::Load("{x: 1}"), 11);
  FastOpt b(YAML::Load("[1, 2, 3]"), 22);
  a.swap(b);
  EXPECT_TRUE(a.isSequence());
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.keyHash(), 11u);
  EXPECT_TRUE(b.has("x"));
  EXPECT_EQ(b.keyHash(), 22u);
}

// Each node is filled once. The builders abort on a node that already has a hash or an array, even
// when the new contents are empty.
TEST(FastOptTree, BuildersRefuseNodesThatAreNotFresh) {
  FastOpt map(YAML::Load("{x: 1}"));
  FastOpt seq(YAML::Load("[1]"));
  EXPECT_EQ(abortText([&] { map.makeNull(); }), "ph_ should be undefined");
  EXPECT_EQ(abortText([&] { map.makeScalar(YAML::Node("1")); }), "ph_ should be undefined");
  EXPECT_EQ(abortText([&] { seq.makeScalar(YAML::Node("1")); }), "array_ should be empty");
  EXPECT_EQ(abortText([&] { seq.makeSequence({}); }), "array_ is not empty??");
  EXPECT_EQ(abortText([&] { map.makeMap({}); }), "ph_ is already defined??");
  EXPECT_EQ(abortText([&] { seq.makeMap({}); }), "array_ is not empty??");
}

// Expected value of a read, or the abort text it must give.
template <class T>
struct Read {
  const char* yaml;
  // For T = std::string a bare literal selects the abort text, so expected strings must be written
  // as std::string.
  std::variant<T, const char*> expected;
};

// A case that holds a const char* expects an abort with that text; otherwise the converted value
// is compared.
template <class T>
void checkReads(const std::vector<Read<T>>& cases) {
  for(const auto& c : cases) {
    FastOpt node(YAML::Load(c.yaml));
    if(std::holds_alternative<const char*>(c.expected))
      EXPECT_EQ(abortText([&] { As<T>::apply(node); }), std::get<const char*>(c.expected)) << c.yaml;
    else
      EXPECT_EQ(As<T>::apply(node), std::get<T>(c.expected)) << c.yaml;
  }
}

// Given when a scalar is text that the wanted type cannot be made from. The two messages below are
// for nodes of the wrong shape.
constexpr const char* kNotImplemented = "Not implemented";
constexpr const char* kNotScalar = "Node is not a scalar node";
constexpr const char* kNotSequence = "Node is not a sequence node";

TEST(OptionConversion, ToBool) {
  // Any number other than zero is true, and so is NaN, which does not compare equal to zero. "y"
  // was typed as text and has no conversion.
  checkReads<bool>({{"true", true}, {"no", false}, {"0", false}, {"-3", true}, {"0.0", false},
                    {"0.5", true}, {".nan", true}, {"abc", kNotImplemented}, {"y", kNotImplemented},
                    {"~", kNotScalar}, {"[1]", kNotScalar}, {"{a: 1}", kNotScalar}});
}

TEST(OptionConversion, ToInt) {
  // Integers wrap while doubles are clamped: 4294967297 is 2^32 + 1 and gives 1, but 1e12 gives
  // the largest int. Fractions are cut towards zero, and NaN becomes 0.
  checkReads<int>({{"true", 1}, {"false", 0}, {"-1", -1}, {"4294967297", 1}, {"010", 8}, {"0x10", 16},
                   {"0.5", 0}, {"-2.7", -2}, {"1e12", std::numeric_limits<int>::max()},
                   {"-.inf", std::numeric_limits<int>::min()}, {".nan", 0}, {"abc", kNotImplemented},
                   {"~", kNotScalar}});
}

TEST(OptionConversion, ToUnsigned64) {
  // -1 wraps to the largest value, written as an integer or as a double. 1.5e19 is beyond int64_t
  // but fits here, and 1e30 is clamped.
  checkReads<uint64_t>({{"true", 1ULL}, {"-1", std::numeric_limits<uint64_t>::max()},
                        {"12345678901234", 12345678901234ULL}, {"2.9", 2ULL},
                        {"1.5e19", 15000000000000000000ULL}, {"-1.0", std::numeric_limits<uint64_t>::max()},
                        {"1e30", std::numeric_limits<uint64_t>::max()}, {"abc", kNotImplemented},
                        {"[1]", kNotScalar}});
}

TEST(OptionConversion, ToFloat) {
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold, so it rounds to 16777216.
  checkReads<float>({{"true", 1.0f}, {"3", 3.0f}, {"16777217", 16777216.0f}, {"1e-9", 1e-9f}, {"0.1", 0.1f},
                     {"-.inf", -std::numeric_limits<float>::infinity()}, {"abc", kNotImplemented},
                     {"{}", kNotScalar}});
}

// Numbers read as text come back as written, so a file named 010 stays 010.
TEST(OptionConversion, ToText) {
  // Booleans are the exception to keeping the spelling: they come back as "1" or "0".
  checkReads<std::string>({{"true", std::string("1")}, {"false", std::string("0")}, {"010", std::string("010")},
                           {"0x10", std::string("0x10")}, {"1.10", std::string("1.10")},
                           {"0.5", std::string("0.5")}, {"1e-9", std::string("1e-9")},
                           {"-7", std::string("-7")}, {"abc", std::string("abc")}, {"''", std::string("")},
                           {"~", kNotScalar}, {"[a]", kNotScalar}});
}

TEST(OptionConversion, ToVectors) {
  // Elements are converted one by one under the rules for single values, so an inner list fails as
  // a non-scalar. A lone value is not wrapped into a vector.
  checkReads<std::vector<int>>({{"[1, 2.5, true]", std::vector<int>{1, 2, 1}}, {"[]", std::vector<int>{}},
                                {"5", kNotSequence}, {"~", kNotSequence}, {"{a: 1}", kNotSequence},
                                {"[[1]]", kNotScalar}, {"[1, x]", kNotImplemented}});
  checkReads<std::vector<std::string>>(
      {{"[1, 2.5, true]", std::vector<std::string>{"1", "2.5", "1"}},
       {"[lex.bin, false]", std::vector<std::string>{"lex.bin", "0"}},
       {"[vocab.010, 010]", std::vector<std::string>{"vocab.010", "010"}}});
  checkReads<std::vector<uint64_t>>({{"[0, -1]", std::vector<uint64_t>{0, std::numeric_limits<uint64_t>::max()}}});
  checkReads<std::vector<float>>({{"[0.5, 2]", std::vector<float>{0.5f, 2.0f}}, {"[a]", kNotImplemented}});
}

TEST(AnyType, HoldsClonesAndTestsType) {
  any_type empty;
  EXPECT_TRUE(empty.empty());
  any_type held(std::vector<std::string>{"a", "b"});
  EXPECT_TRUE(held.is<std::vector<std::string>>());
  EXPECT_FALSE(held.is<std::string>());
  any_type copy = held;
  // Copying clones the held value, so growing the copy leaves the original at two elements.
  copy.as<std::vector<std::string>>().push_back("c");
  EXPECT_EQ(held.as<std::vector<std::string>>().size(), 2u);
  EXPECT_EQ(copy.as<std::vector<std::string>>().size(), 3u);
  any_type moved = std::move(copy);
  // A move has to leave the source empty, so reading `copy` afterwards is intended.
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(moved.is<int>());
}

}  // namespace
}  // namespace valtren
