/*
 * Tests the binary model format from both ends: items are written to a scratch folder, the bytes
 * are read back and checked at fixed offsets, and images are loaded again from file or memory.
 * LayoutOfOneItem gives the map of offsets that the damage tests then overwrite one field at a
 * time. Those tests expect an abort, whose text abortMessage returns for comparison. The later
 * tests cover packed integer weights, which are stored by column and on loading become floats,
 * take the kernel layout or are refused.
 */
#include "common/binary.h"

#include "common/io.h"
#include "common/logging.h"
#include "common/tests/test_support.h"

#include "kwantmul/cpu_type.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace valtren {
namespace io {
namespace {

using namespace test;

using BinaryFile = ScratchFolderTest;

// Copies instead of casting a pointer, because fields after the names can be unaligned: in
// LayoutOfOneItem the dimensions start at 50 and the padding length at 58.
template <class T> T at(const std::string& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Image bytes in a heap block of exactly their size, so that any read past the end is caught.
std::vector<Item> loadImage(const std::string& image, bool mapped = false) {
  std::unique_ptr<char[]> copy(new char[image.size()]);
  std::memcpy(copy.get(), image.data(), image.size());
  std::vector<Item> items;
  binary::loadItems(copy.get(), image.size(), items, mapped);
  // The heap copy is freed on return, so the items must own their bytes even when `mapped` was
  // set; pointers into the image would dangle by the time a test compares them.
  return items;
}

TEST_F(BinaryFile, EmptyListIs256Bytes) {
  binary::writeItems(path("empty.bin"), {});
  std::string bytes = readFile(path("empty.bin"));
  // Version and count take 16 bytes and the padding length 8, so 232 zero bytes fill the file up
  // to 256 even with no data to follow.
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 0), 1u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 8), 0u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 16), 232u);
  EXPECT_EQ(bytes.substr(24), std::string(232, '\0'));
  EXPECT_TRUE(loadImage(bytes).empty());
}

TEST_F(BinaryFile, LayoutOfOneItem) {
  // The fixed part is 16 bytes and the item's header 32, so the name starts at 48. Two name bytes
  // lead to the dimensions at 50, and two 4-byte dimensions to the padding length at 58. The
  // padding runs from 66 for 190 bytes, which puts the data at 256; 24 bytes of floats end the
  // file at 280.
  Item w = itemOf<float>("w", Type::float32, {2, 3}, {1, 2, 3, 4, 5, 6});
  binary::writeItems(path("one.bin"), {w});
  std::string bytes = readFile(path("one.bin"));
  ASSERT_EQ(bytes.size(), 280u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 8), 1u);
  EXPECT_EQ(at<std::uint64_t>(bytes, 16), 2u);     // name length with its NUL
  EXPECT_EQ(at<std::uint64_t>(bytes, 24), 1028u);  // type
  EXPECT_EQ(at<std::uint64_t>(bytes, 32), 2u);     // dimensions
  EXPECT_EQ(at<std::uint64_t>(bytes, 40), 24u);    // data bytes
  EXPECT_EQ(bytes.substr(48, 2), std::string("w\0", 2));
  EXPECT_EQ(at<int>(bytes, 50), 2);
  EXPECT_EQ(at<int>(bytes, 54), 3);
  EXPECT_EQ(at<std::uint64_t>(bytes, 58), 190u);  // padding
  EXPECT_EQ(bytes.substr(66, 190), std::string(190, '\0'));
  EXPECT_EQ(bytes.substr(256), std::string(w.bytes.begin(), w.bytes.end()));
  // The writer works under the target's name plus "$$" and must not leave that file behind.
  // FailedSaveKeepsTheEarlierFile blocks the same name.
  EXPECT_FALSE(std::ifstream(path("one.bin$$")).good());
}

TEST_F(BinaryFile, FullPaddingWhenAlreadyAligned) {
  // 16 + 32 + 192 (name) + 8 (two dimensions) = 248, so pos + 8 is a multiple of 256.
  Item w = itemOf<float>(std::string(191, 'n'), Type::float32, {1, 1}, {7});
  binary::writeItems(path("full.bin"), {w});
  std::string bytes = readFile(path("full.bin"));
  // An aligned position gets a whole block of 256 padding bytes, not zero, so the data starts at
  // 512. A loader or writer that rounds up to the nearest multiple would disagree with existing
  // files.
  EXPECT_EQ(at<std::uint64_t>(bytes, 248), 256u);
  ASSERT_EQ(bytes.size(), 248u + 8 + 256 + 4);
  EXPECT_EQ(at<float>(bytes, 512), 7.0f);
}

std::vector<Item> sampleItems() {
  std::vector<Item> items;
  items.push_back(itemOf<float>("encoder_W", Type::float32, {2, 3}, {1, -2, 3.5f, 4, 5, 6}));
  // Half floats are given as raw 16-bit patterns; the round trip compares bytes, so no conversion
  // is involved.
  items.push_back(itemOf<std::uint16_t>("half", Type::float16, {3}, {0x3C00, 0x0001, 0xFC00}));
  items.push_back(itemOf<std::uint32_t>("ids", Type::uint32, {1, 2, 2}, {1, 2, 3, 0xFFFFFFFF}));
  // The edge case of an item with an empty name, a zero dimension and no data at all.
  items.push_back(itemOf<char>("", Type::float32, {0}, {}));
  appendTextItem("type: transformer\n", "special:model.yml", items);
  return items;
}

void expectSameItems(const std::vector<Item>& got, const std::vector<Item>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for(std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].type, expected[i].type) << got[i].name;
    EXPECT_EQ(got[i].shape, expected[i].shape) << got[i].name;
    // The expected item may be a mapped one, whose contents lie behind its pointer, so it is read
    // through data() and size(). The loaded item is measured by bytes.size(), which fails if it
    // does not hold the data itself.
    EXPECT_EQ(std::string(got[i].data(), got[i].bytes.size()), std::string(expected[i].data(), expected[i].size()))
        << got[i].name;
    EXPECT_FALSE(got[i].mapped);
    EXPECT_EQ(got[i].ptr, nullptr);
  }
}

TEST_F(BinaryFile, RoundTripThroughFileAndMemory) {
  std::vector<Item> items = sampleItems();
  // A mapped item writes the bytes it points at, as many as its shape needs.
  std::vector<float> outside{9, 8, 7, 6};
  // Starts without values of its own; the four floats come from `outside`, which must live until
  // the last comparison because `items` keeps the pointer.
  Item mapped = itemOf<float>("mapped", Type::float32, {4}, {});
  mapped.mapped = true;
  mapped.ptr = reinterpret_cast<const char*>(outside.data());
  items.push_back(mapped);
  saveItems(path("m.bin"), items);

  std::vector<Item> fromFile = loadItems(path("m.bin"));
  expectSameItems(fromFile, items);
  std::string image = readFile(path("m.bin"));
  expectSameItems(loadImage(image, false), items);
  expectSameItems(loadImage(image, true), items);  // copies all the same
  expectSameItems(loadItemsMapped(image.data(), image.size()), items);
  expectSameItems(loadItems(image.data(), image.size()), items);

  // Loading into a longer list drops the surplus and overwrites the rest.
  std::vector<Item> reused(9);
  // Leaves a stale mapping in the first entry: loading has to clear both the flag and the pointer,
  // or data() would go on reading the old address.
  reused[0].mapped = true;
  reused[0].ptr = image.data();
  binary::loadItems(image.data(), image.size(), reused);
  expectSameItems(reused, items);
}

TEST_F(BinaryFile, NameIsCutAtItsFirstNul) {
  // The explicit length 5 keeps the text after the NUL in the name. The second item shows that
  // cutting the first name does not shift the reading of what follows.
  std::vector<Item> items{itemOf<float>(std::string("ab\0cd", 5), Type::float32, {1}, {1}),
                          itemOf<float>("next", Type::float32, {1}, {2})};
  binary::writeItems(path("nul.bin"), items);
  std::vector<Item> loaded = loadImage(readFile(path("nul.bin")));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].name, "ab");
  EXPECT_EQ(loaded[1].name, "next");
  EXPECT_EQ(valuesOf<float>(loaded[1]), std::vector<float>{2});
}

TEST_F(BinaryFile, WrongVersion) {
  binary::writeItems(path("v.bin"), sampleItems());
  std::string image = readFile(path("v.bin"));
  // Changes the low byte of the little-endian version field from 1 to 2.
  image[0] = 2;
  // The version must be checked before the caller's list is resized or filled, so the two entries
  // have to survive the abort.
  std::vector<Item> untouched(2);
  untouched[0].name = "kept";
  EXPECT_EQ(abortMessage([&] { binary::loadItems(image.data(), image.size(), untouched); }),
            "Binary file versions do not match: 2 (file) != 1 (expected)");
  EXPECT_EQ(untouched.size(), 2u);
  EXPECT_EQ(untouched[0].name, "kept");
}

TEST_F(BinaryFile, EveryTruncationIsRefused) {
  binary::writeItems(path("t.bin"), sampleItems());
  std::string image = readFile(path("t.bin"));
  // Takes each proper prefix, from the empty image to one byte short, so a cut falls inside every
  // field. The assertion ends the test at the first failure instead of reporting thousands of
  // cuts.
  for(std::size_t cut = 0; cut < image.size(); ++cut) {
    std::string message = abortMessage([&] { loadImage(image.substr(0, cut)); });
    ASSERT_NE(message.find("Binary model image is truncated or damaged"), std::string::npos) << cut << ": " << message;
  }
  // The file reader goes through the same checks.
  writeFile(path("cut.bin"), image.substr(0, image.size() - 1));
  EXPECT_NE(abortMessage([&] { loadItems(path("cut.bin")); }).find("truncated"), std::string::npos);
}

TEST_F(BinaryFile, DamagedCountsAreRefused) {
  binary::writeItems(path("d.bin"), {itemOf<float>("w", Type::float32, {2, 3}, {1, 2, 3, 4, 5, 6})});
  const std::string good = readFile(path("d.bin"));
  // Offsets follow LayoutOfOneItem. Several values would slip through if sizes were multiplied in
  // 64 bits unchecked: 2^60 headers of 32 bytes, or 2^62 dimensions of 4, wrap to 0. A padding of
  // 191 moves the data to 257, leaving 23 of its 24 bytes. The dimension 0x40000000 times 3 is
  // beyond INT_MAX.
  struct Case {
    std::size_t offset;
    std::uint64_t value;
    bool wide;  // 8-byte field, else a 4-byte dimension
    const char* error;
  } cases[] = {
      {8, 1ull << 60, true, "truncated or damaged: the item headers"},
      {8, 2, true, "truncated or damaged"},
      {16, ~0ull, true, "truncated or damaged: an item name"},
      {32, 1ull << 62, true, "truncated or damaged: an item shape"},
      {40, 25, true, "truncated or damaged: item data"},
      {40, ~0ull, true, "truncated or damaged: item data"},
      {58, 191, true, "truncated or damaged: item data"},
      {58, ~0ull, true, "truncated or damaged: the padding"},
      {50, static_cast<std::uint32_t>(-2), false, "has a negative dimension in shape=-2x3"},
      {50, 0x40000000, false, "has too many elements"},
  };
  for(const auto& c : cases) {
    std::string image = good;
    if(c.wide)
      std::memcpy(&image[c.offset], &c.value, 8);
    else {
      std::uint32_t v = static_cast<std::uint32_t>(c.value);
      // Writes four bytes only, so the second dimension at offset 54 stays 3, as the expected
      // "shape=-2x3" shows.
      std::memcpy(&image[c.offset], &v, 4);
    }
    std::string message = abortMessage([&] { loadImage(image); });
    EXPECT_NE(message.find(c.error), std::string::npos) << c.offset << ": " << message;
  }
}

// Every item is checked, not only packed ones, and nothing may follow the last item.
TEST_F(BinaryFile, ItemsMustMatchTheirTypeAndShapeExactly) {
  binary::writeItems(path("x.bin"), {itemOf<float>("w", Type::float32, {2, 3}, {1, 2, 3, 4, 5, 6})});
  const std::string good = readFile(path("x.bin"));
  ASSERT_EQ(good.size(), 256u + 24u);
  auto put = [](std::string& image, std::size_t offset, auto value) { std::memcpy(&image[offset], &value, sizeof value); };
  // Each damage gets a fresh copy of the good image and leaves the rest consistent, so that one
  // particular check has to refuse it. With uint8, for example, the six elements need 6 bytes
  // while the header still says 24.
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* error;
  } cases[] = {
      {"unknown type", [&](std::string& i) { put(i, 24, std::uint64_t(0x0405)); }, "has an unknown type code 0x405"},
      {"no type", [&](std::string& i) { put(i, 24, std::uint64_t(0)); }, "has an unknown type code 0x0"},
      {"narrower type", [&](std::string& i) { put(i, 24, std::uint64_t(Type::uint8)); },
       "of type uint8 and shape=2x3 size=6 has 24 data bytes, expected 6"},
      {"shorter data",
       [&](std::string& i) {
         put(i, 40, std::uint64_t(20));
         // Shortens the image along with the declared size. The file is then consistent in itself,
         // and just the comparison with the shape, 2 x 3 floats or 24 bytes, can fail.
         i.resize(i.size() - 4);
       },
       "has 20 data bytes, expected 24"},
      // 8 GiB of floats declared by a 256-byte file: refused before anything is allocated.
      {"huge shape without data",
       [&](std::string& i) {
         // 46340 x 46340 is 2147395600, still within INT_MAX, so the element limit does not catch
         // it. Four bytes each give the 8589582400 in the message, a product that needs 64 bits.
         put(i, 50, std::int32_t(46340));
         put(i, 54, std::int32_t(46340));
         put(i, 40, std::uint64_t(0));
         i.resize(256);
       },
       "has 0 data bytes, expected 8589582400"},
      {"padding", [&](std::string& i) { i[200] = 7; }, "has a non-zero padding byte at offset 200"},
      {"trailing bytes", [&](std::string& i) { i += "tail"; }, "has 4 bytes after its last item"},
  };
  for(const auto& c : cases) {
    std::string image = good;
    c.damage(image);
    std::string message = abortMessage([&] { loadImage(image); });
    EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
  }
  // The undamaged image still loads, so the refusals above come from the damage.
  EXPECT_EQ(valuesOf<float>(loadImage(good)[0]), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(BinaryFile, FileErrors) {
  EXPECT_EQ(abortMessage([&] { loadItems(path("absent.bin")); }),
            "Error 2 ('No such file or directory') opening file '" + path("absent.bin") + "'");
  // A directory can be opened for reading and fail only at the read, so the test asks for the
  // file's name in the message and not for a particular error.
  ASSERT_EQ(mkdir(path("dir.bin").c_str(), 0700), 0);
  EXPECT_NE(abortMessage([&] { loadItems(path("dir.bin")); }).find("file '" + path("dir.bin") + "'"),
            std::string::npos);
}

TEST_F(BinaryFile, FailedSaveKeepsTheEarlierFile) {
  std::string file = path("keep.bin");
  binary::writeItems(file, sampleItems());
  std::string before = readFile(file);

  // The temporary file cannot be created: a non-empty directory stands in its place.
  ASSERT_EQ(mkdir((file + "$$").c_str(), 0700), 0);
  // The file inside matters: remove() would delete an empty directory and the save could then go
  // ahead.
  writeFile(file + "$$/x", "x");
  EXPECT_NE(abortMessage([&] { binary::writeItems(file, {}); }), "(no abort)");
  EXPECT_EQ(readFile(file), before);

  // The target cannot be replaced: the temporary file is removed again.
  std::string blocked = path("blocked.bin");
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  writeFile(blocked + "/x", "x");
  // The message names the replacing step, so the temporary file had been written by then and its
  // absence below is the result of a cleanup.
  EXPECT_NE(abortMessage([&] { binary::writeItems(blocked, {}); }).find("replacing file '" + blocked + "'"),
            std::string::npos);
  EXPECT_FALSE(std::ifstream(blocked + "$$").good());
}

// Packed weights: stored column by column (cols runs of rows values), then the multiplier.
template <class Integer> std::vector<char> packedBlock(int rows, int cols, float multiplier) {
  std::vector<char> block(rows * cols * sizeof(Integer) + 4);
  for(int c = 0; c < cols; ++c)
    for(int r = 0; r < rows; ++r) {
      // Values run from -50 to 50 and so fit int8_t. Row and column steps differ, which exposes a
      // transposed read: row 1 of column 0 holds -47, row 0 of column 1 holds -43.
      Integer v = static_cast<Integer>((c * 7 + r * 3) % 101 - 50);
      std::memcpy(block.data() + (c * rows + r) * sizeof(Integer), &v, sizeof v);
    }
  std::memcpy(block.data() + rows * cols * sizeof(Integer), &multiplier, 4);
  return block;
}

template <class Integer> Integer storedValue(const std::vector<char>& block, int rows, int r, int c) {
  Integer v;
  std::memcpy(&v, block.data() + (c * rows + r) * sizeof(Integer), sizeof v);
  return v;
}

// Takes the block as it is, without matching it to the shape; MalformedPackedItemsAreRefused
// depends on that to write wrong sizes.
Item packedItem(const std::string& name, Type type, Shape shape, const std::vector<char>& block) {
  Item item;
  item.name = name;
  item.type = type;
  item.shape = shape;
  item.bytes = block;
  return item;
}

TEST_F(BinaryFile, PackedEmbeddingsBecomeFloats) {
  struct Case {
    Type type;
    std::vector<char> block;
  } cases[] = {{Type::kwantmul8, packedBlock<std::int8_t>(4, 3, 8.0f)},
               {Type::kwantmul16, packedBlock<std::int16_t>(4, 3, 8.0f)}};
  for(const auto& c : cases) {
    binary::writeItems(path("emb.bin"), {packedItem("encoder_Wemb", c.type, {4, 3}, c.block)});
    std::vector<Item> loaded = loadImage(readFile(path("emb.bin")));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].type, Type::float32);
    // Twelve floats of 4 bytes: the multiplier that followed the integers is gone.
    ASSERT_EQ(loaded[0].bytes.size(), 48u);
    std::vector<float> values = valuesOf<float>(loaded[0]);
    for(int i = 0; i < 12; ++i) {
      // Passing 12 rows and column 0 makes the index simply i, so the values are compared in
      // stored order: embeddings are converted but not rearranged.
      float stored = c.type == Type::kwantmul8 ? storedValue<std::int8_t>(c.block, 12, i, 0)
                                               : storedValue<std::int16_t>(c.block, 12, i, 0);
      // The multiplier 8 has an exact reciprocal, so exact comparison works: the first stored
      // value, -50, becomes -6.25.
      EXPECT_EQ(values[i], stored * (1.0f / 8.0f)) << i;
    }
  }
}

// Register width in elements of the running kernel level.
int registerElements(int elementBytes) {
  switch(kwantmul::DetectCPU()) {
    case kwantmul::CPUType::AVX512BW:
    case kwantmul::CPUType::AVX512VNNI: return 64 / elementBytes;
    case kwantmul::CPUType::AVX2: return 32 / elementBytes;
    default: return 16 / elementBytes;
  }
}

template <class Integer> void checkPreparedLayout(Type type, const std::string& dir) {
  // 64 rows divide evenly by each width registerElements can give for these types, from 8 to 64,
  // and 16 columns make two groups of eight, so the group term of the index is exercised as well.
  const int rows = 64, cols = 16;
  std::vector<char> block = packedBlock<Integer>(rows, cols, 2.5f);
  binary::writeItems(dir + "/p.bin", {packedItem("decoder_W", type, {rows, cols}, block)});
  std::ifstream in(dir + "/p.bin", std::ios::binary);
  std::vector<Item> loaded = loadImage(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_EQ(loaded.size(), 1u);
  const Item& item = loaded[0];
  EXPECT_EQ(item.type, type);
  ASSERT_EQ(item.bytes.size(), block.size());
  EXPECT_EQ(item.size(), block.size());
  float multiplier;
  // The multiplier stays behind the elements, at byte 1024 for int8_t and 2048 for int16_t; only
  // the integers before it move.
  std::memcpy(&multiplier, item.bytes.data() + rows * cols * sizeof(Integer), 4);
  EXPECT_EQ(multiplier, 2.5f);
  const int W = registerElements(sizeof(Integer));
  for(int r = 0; r < rows; ++r)
    for(int c = 0; c < cols; ++c) {
      // Columns go in groups of eight, each group in strips of W rows, and within a strip each
      // column's W values lie together. With W = 16, row 17 of column 9 is in group 1, strip 1: (1
      // * 4 + 1) * 128 + 1 * 16 + 1 = 657, where the stored block had it at 9 * 64 + 17 = 593.
      std::size_t index = ((c / 8) * (rows / W) + r / W) * 8 * W + (c % 8) * W + r % W;
      Integer got;
      std::memcpy(&got, item.bytes.data() + index * sizeof(Integer), sizeof got);
      ASSERT_EQ(got, storedValue<Integer>(block, rows, r, c)) << r << "," << c;
    }
}

TEST_F(BinaryFile, PackedMatricesTakeTheKernelLayout) {
  if(kwantmul::DetectCPU() < kwantmul::CPUType::SSSE3)
    GTEST_SKIP() << "no integer kernels on this processor";
  checkPreparedLayout<std::int8_t>(Type::kwantmul8, dir_);
  checkPreparedLayout<std::int16_t>(Type::kwantmul16, dir_);
}

TEST_F(BinaryFile, MalformedPackedItemsAreRefused) {
  // An int8 block needs one byte per element plus 4 for the multiplier, so the first two cases
  // miss 1028 by one on either side. The other three have matching sizes and must be refused for
  // their shape alone.
  struct Case {
    Shape shape;
    std::size_t blockBytes;
    const char* error;
  } cases[] = {
      {{64, 16}, 64 * 16 + 3, "has 1027 data bytes, expected 1028"},
      {{64, 16}, 64 * 16 + 5, "has 1029 data bytes, expected 1028"},
      {{64, 0}, 4, "has an empty shape=64x0 size=0"},
      {{3, 16}, 3 * 16 + 4, "Cannot load packed item 'decoder_W'"},  // rows the kernel cannot lay out
      {{64, 5}, 64 * 5 + 4, "Cannot load packed item 'decoder_W'"},
  };
  for(const auto& c : cases) {
    Item item = packedItem("decoder_W", Type::kwantmul8, c.shape, std::vector<char>(c.blockBytes, 1));
    binary::writeItems(path("bad.bin"), {item});
    std::string message = abortMessage([&] { loadImage(readFile(path("bad.bin"))); });
    EXPECT_NE(message.find(c.error), std::string::npos) << c.shape << ": " << message;
  }
}

// The legacy packed types are checked by their element width like any plain type.
TEST_F(BinaryFile, LegacyPackedItemsAreSizeChecked) {
  // No multiplier is counted here: 2 x 3 elements of packed16 take exactly 12 bytes and of the
  // packed8 types 6, so even an empty item may not carry extra bytes.
  struct Case {
    Type type;
    Shape shape;
    std::size_t bytes;
    const char* error;  // null: accepted
  } cases[] = {
      {Type::packed16, {0}, 12, "of type packed16 and shape=0 size=0 has 12 data bytes, expected 0"},
      {Type::packed16, {2, 3}, 13, "of type packed16 and shape=2x3 size=6 has 13 data bytes, expected 12"},
      {Type::packed8avx2, {2, 3}, 5, "of type packed8avx2 and shape=2x3 size=6 has 5 data bytes, expected 6"},
      {Type::packed8avx512, {4}, 400, "of type packed8avx512 and shape=4 size=4 has 400 data bytes, expected 4"},
      {Type::packed16, {2, 3}, 12, nullptr},
      {Type::packed8avx2, {2, 3}, 6, nullptr},
  };
  for(const auto& c : cases) {
    binary::writeItems(path("old.bin"), {itemOf<char>("w", c.type, c.shape, std::vector<char>(c.bytes, 5))});
    if(c.error) {
      std::string message = abortMessage([&] { loadImage(readFile(path("old.bin"))); });
      EXPECT_NE(message.find(c.error), std::string::npos) << c.type << " " << c.shape << ": " << message;
    } else {
      std::vector<Item> items = loadImage(readFile(path("old.bin")));
      ASSERT_EQ(items.size(), 1u);
      // An accepted item keeps its bytes unchanged; nothing is converted or laid out anew.
      EXPECT_EQ(items[0].bytes, std::vector<char>(c.bytes, 5));
    }
  }
}

}  // namespace
}  // namespace io
}  // namespace valtren
