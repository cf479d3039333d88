/*
 * Checks a single model item apart from model files: the file name tests, the size worked out from
 * shape and type, YAML text embedded as an item, and conversion between float32 and float16. The
 * embedded text goes in through appendTextItem and comes back through getYamlFromModel, which
 * finds it by name. Refused conversions are observed as abort messages, which needs aborts to
 * throw.
 */
#include "common/io_item.h"

#include "common/logging.h"
#include "common/tests/test_support.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstring>

namespace valtren {
namespace io {
namespace {

using namespace test;

class ItemTest : public testing::Test {
protected:
  // Set before the first test runs, because without the switch an abort ends the process and the
  // refusal tests could not go on to check the item.
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// The match is case-sensitive, needs the dot and looks at the end of the name alone, so
// "model.npz.bin" counts as bin and not as npz.
TEST_F(ItemTest, FileNameTests) {
  struct Case {
    const char* name;
    bool npz, bin;
  } cases[] = {
      {"npz", false, false},         {".npz", true, false},          {"model.NPZ", false, false},
      {"bin", false, false},         {".bin", false, true},          {"model.Bin", false, false},
      {"model.npz.bin", false, true}, {"model.bin.npz", true, false}, {"", false, false},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(isNpz(c.name), c.npz) << c.name;
    EXPECT_EQ(isBin(c.name), c.bin) << c.name;
  }
}

TEST_F(ItemTest, DefaultsAndSize) {
  Item item;
  EXPECT_EQ(item.shape, Shape({1}));
  EXPECT_EQ(item.type, Type::float32);
  EXPECT_EQ(item.size(), 4u);
  EXPECT_TRUE(item.bytes.empty());
  EXPECT_FALSE(item.mapped);
  EXPECT_EQ(item.ptr, nullptr);

  // 256 * 64 is 16384 elements. The kwantmul types add 4 bytes to the elements' own: 16384 + 4 =
  // 16388 with one byte each, 32768 + 4 = 32772 with two. Plain int8 adds nothing.
  item.type = Type::kwantmul8;
  item.shape = {256, 64};
  EXPECT_EQ(item.size(), 16388u);
  item.type = Type::kwantmul16;
  EXPECT_EQ(item.size(), 2u * 16384 + 4);
  item.type = Type::int8;
  EXPECT_EQ(item.size(), 16384u);

  char outside[] = "xyz";
  // Once mapped is set, data() gives the outside pointer instead of the item's own bytes.
  item.mapped = true;
  item.ptr = outside;
  EXPECT_EQ(item.data(), outside);
}

TEST_F(ItemTest, EmbeddedConfiguration) {
  std::vector<Item> items;
  // The terminating NUL is stored and counted in the shape, so three characters make four
  // elements.
  appendTextItem("abc", "special:model.yml", items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].shape, Shape({4}));
  EXPECT_EQ(items[0].type, Type::int8);
  EXPECT_EQ(std::string(items[0].bytes.begin(), items[0].bytes.end()), std::string("abc\0", 4));
  EXPECT_FALSE(items[0].mapped);

  YAML::Node node;
  getYamlFromModel(node, "special:model.yml", items);
  EXPECT_EQ(node.as<std::string>(), "abc");

  // The first of two items of that name counts; an unknown name leaves the node alone.
  appendTextItem("dim-emb: 8", "special:model.yml", items);
  // The copy now stands ahead of the "abc" item, so a lookup that stops at the first match gives
  // the map.
  items.insert(items.begin(), items.back());
  getYamlFromModel(node, "special:model.yml", items);
  EXPECT_EQ(node["dim-emb"].as<int>(), 8);
  getYamlFromModel(node, "special:other", items);
  EXPECT_EQ(node["dim-emb"].as<int>(), 8);
  // Names are compared whole: a prefix of a stored name finds nothing.
  getYamlFromModel(node, "special:model.ym", items);
  EXPECT_EQ(node["dim-emb"].as<int>(), 8);
}

TEST_F(ItemTest, ConfigurationWithoutNulEndsWithItsBytes) {
  Item item;
  item.name = "special:model.yml";
  item.type = Type::int8;
  std::string text = "a: 1";
  item.bytes.assign(text.begin(), text.end());  // no NUL, exactly sized: ASan sees any overrun
  item.shape = Shape({4});
  YAML::Node node;
  getYamlFromModel(node, item.name, {item});
  EXPECT_EQ(node["a"].as<int>(), 1);

  // The node still holds the map from above, so a null node shows that empty text replaces the old
  // content.
  item.bytes.clear();
  getYamlFromModel(node, item.name, {item});
  EXPECT_TRUE(node.IsNull());
}

TEST_F(ItemTest, ConvertBetweenFloatWidths) {
  Item half = itemOf<std::uint16_t>("", Type::float16, {2, 3}, {0x3C00, 0xC000, 0x0001, 0x7BFF, 0x8000, 0x7C00});
  half.convertTo<float>();
  EXPECT_EQ(half.type, Type::float32);
  // Six elements of four bytes; the narrowing below goes the other way, to three elements of two
  // bytes.
  ASSERT_EQ(half.bytes.size(), 24u);
  std::vector<float> widened(6);
  std::memcpy(widened.data(), half.bytes.data(), 24);
  EXPECT_EQ(widened, (std::vector<float>{1, -2, 0x1p-24f, 65504, -0.0f, INFINITY}));

  Item single = itemOf<float>("", Type::float32, {3}, {1.0f, 65535.0f, 1.00097f});
  single.convertTo<float16>();
  EXPECT_EQ(single.type, Type::float16);
  ASSERT_EQ(single.bytes.size(), 6u);
  std::vector<std::uint16_t> narrowed(3);
  std::memcpy(narrowed.data(), single.bytes.data(), 6);
  EXPECT_EQ(narrowed, (std::vector<std::uint16_t>{0x3C00, 0x7BFF, 0x3C00}));  // truncated

  // Converting to the type the item already has leaves the bytes untouched.
  Item same = itemOf<float>("", Type::float32, {2}, {1.5f, -3.0f});
  std::vector<char> before = same.bytes;
  same.convertTo<float>();
  EXPECT_EQ(same.bytes, before);
}

TEST_F(ItemTest, ConvertRefusals) {
  Item bytes = itemOf<std::int8_t>("", Type::int8, {3}, {1, 2, 3});
  EXPECT_EQ(abortMessage([&] { bytes.convertTo<float>(); }), "convert from type int8 not implemented");
  EXPECT_EQ(abortMessage([&] { bytes.convertTo<float16>(); }), "convert from type int8 not implemented");
  // A refused conversion must leave the item as it was, neither relabelled nor resized.
  EXPECT_EQ(bytes.type, Type::int8);
  EXPECT_EQ(bytes.bytes.size(), 3u);

  // Fewer stored bytes than the shape says: refused rather than read past the end.
  Item shortItem = itemOf<float>("", Type::float32, {4}, {1, 2});
  // Shape {4} of float32 needs 16 bytes, but two floats supply only 8.
  EXPECT_NE(abortMessage([&] { shortItem.convertTo<float16>(); }).find("holds 8 bytes"), std::string::npos);
}

}  // namespace
}  // namespace io
}  // namespace valtren
