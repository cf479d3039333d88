/*
 * Reads, fills, bulk writes, item loads, copies and sparse writes on tensors are tested, along
 * with the reference counts of handles and blocks. Most tests put known bytes into a tensor, call
 * one operation and compare the raw bytes afterwards, which also shows that a refused call wrote
 * nothing. Single-element reads and fills convert between plain types, while bulk transfers demand
 * the exact element type. A small tensor sits in a 256-byte block, so several tests mark the slack
 * behind its elements and check that it is neither written nor passed on.
 */
#include "tensors/tensor.h"

#include "tensors/tests/abort_capture.h"
#include "tensors/tests/tensor_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace valtren {
namespace {

using testing_support::captureAbort;
using testing_support::exposeBlock;
using testing_support::TensorPool;

// Copies raw bytes from the start of the tensor without looking at its element type or size. The
// caller must keep count * sizeof(T) within the block, and must call exposeBlock first when
// reading past the elements.
template <class T> std::vector<T> bytesOf(Tensor t, std::size_t count) {
  std::vector<T> out(count);
  std::memcpy(out.data(), t->data(), count * sizeof(T));
  return out;
}

class TensorTest : public testing::Test {
protected:
  // One element of type `type` holding `stored`, read back as R.
  template <class R, class S> R readAs(Type type, S stored) {
    // S has to be the native type behind type, because of() copies bytes without converting. The
    // word template is needed since the type of the call before it depends on S.
    return pool.of<S>(type, {1}, {stored})->template get<R>(0);
  }

  TensorPool pool;
};

TEST_F(TensorTest, SizeIsTheElementCount) {
  EXPECT_EQ(pool.make({2, 0, 3}, Type::float32)->size(), 0u);
  // A shape without dimensions is an empty product and holds one element, whereas a single 0 among
  // the dimensions makes the whole count 0.
  EXPECT_EQ(pool.make(Shape(), Type::float32)->size(), 1u);
  EXPECT_EQ(pool.make({4, 5}, Type::int8)->size(), 20u);
}

TEST_F(TensorTest, ElementReadConvertsFromEveryPlainType) {
  EXPECT_EQ((readAs<float, std::int8_t>(Type::int8, -3)), -3.0f);
  EXPECT_EQ((readAs<std::int32_t, float>(Type::float32, 2.9f)), 2);
  EXPECT_EQ((readAs<std::int32_t, float>(Type::float32, -2.9f)), -2);
  // Integers that do not fit wrap to the low bits: 300 - 256 = 44. Likewise 0x12345 becomes 0x2345
  // and -1 becomes 65535 below.
  EXPECT_EQ((readAs<std::uint8_t, std::int16_t>(Type::int16, 300)), 44);
  EXPECT_EQ((readAs<std::int64_t, std::uint32_t>(Type::uint32, 4294967295u)), 4294967295LL);
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold, and it rounds to the even
  // neighbour 16777216.
  EXPECT_EQ((readAs<float, std::uint32_t>(Type::uint32, 16777217u)), 16777216.0f);
  EXPECT_EQ((readAs<float, double>(Type::float64, 0.1)), 0.1f);
  // Widening keeps the float's own rounding error, so the result equals 0.1f as a double and not
  // 0.1.
  EXPECT_EQ((readAs<double, float>(Type::float32, 0.1f)), static_cast<double>(0.1f));
  EXPECT_EQ((readAs<std::int16_t, std::uint64_t>(Type::uint64, 0x12345u)), 0x2345);
  EXPECT_EQ((readAs<std::uint16_t, std::int64_t>(Type::int64, -1)), 65535);
  EXPECT_EQ((readAs<float, std::uint16_t>(Type::uint16, 65535)), 65535.0f);
  EXPECT_EQ((readAs<std::int8_t, std::int8_t>(Type::int8, -128)), -128);

  Tensor t = pool.of<float>(Type::float32, {3}, {1.f, 2.f, 3.f});
  EXPECT_EQ(t->get<float>(2), 3.f);
  EXPECT_EQ(t->get<std::uint64_t>(1), 2u);
}

TEST_F(TensorTest, ElementReadRejectsHalfAndPackedTypes) {
  struct Case {
    Type type;
    std::string message;
  } cases[] = {{Type::float16, "Broken type float16"},
               {Type::packed16, "Unknown type packed16"},
               {Type::kwantmul8, "Unknown type kwantmul8"}};
  // Half floats and packed types give different messages, and the requested result type makes no
  // difference to them.
  for(const auto& c : cases) {
    Tensor t = pool.make({2}, c.type);
    auto asFloat = captureAbort([&] { t->get<float>(0); });
    EXPECT_EQ(asFloat.message, c.message);
    EXPECT_NE(asFloat.log.find("Aborted from valtren::TensorBase::get in valtren-dev/src/tensors/tensor:"),
              std::string::npos)
        << asFloat.log;
    EXPECT_EQ(captureAbort([&] { t->get<double>(1); }).message, c.message);
  }
}

TEST_F(TensorTest, VectorReadNeedsTheExactType) {
  Tensor t = pool.of<float>(Type::float32, {2, 3}, {0, 1, 2, 3, 4, 5});
  // The vector is resized to the element count from a shorter, longer or empty start, and the old
  // 9s must not remain.
  for(std::size_t before : {0, 3, 10}) {
    std::vector<float> out(before, 9.f);
    t->get(out);
    EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3, 4, 5})) << before;
  }

  // Reading whole vectors works for float16 although element reads abort. The second pattern is a
  // NaN, which never equals itself, so the bits are compared.
  Tensor half = pool.of<std::uint16_t>(Type::float16, {2}, {0x3C00, 0x7E01});
  std::vector<float16> halves;
  half->get(halves);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[1].bits, 0x7E01);

  Tensor ints = pool.make({2, 3}, Type::int32);
  // The type is checked before the vector is resized, so the caller's content survives a refused
  // read.
  std::vector<float> untouched{7.f};
  auto wrong = captureAbort([&] { ints->get(untouched); });
  EXPECT_EQ(wrong.message, "Requested type (float32) and underlying type (int32) do not match");
  EXPECT_NE(wrong.log.find("Aborted from valtren::TensorBase::get in"), std::string::npos);
  EXPECT_EQ(untouched, std::vector<float>{7.f});
}

TEST_F(TensorTest, ScalarReads) {
  // Any shape with exactly one element counts as a scalar, whatever its number of dimensions.
  EXPECT_EQ(pool.of<float>(Type::float32, {1, 1, 1}, {2.5f})->scalar(), 2.5f);
  EXPECT_EQ(pool.of<std::int8_t>(Type::int8, {1}, {-3})->scalar<float>(), -3.0f);
  // 2^63 is a power of two and so exact in float. Passing through a signed 64-bit integer would
  // turn it negative.
  EXPECT_EQ(pool.of<std::uint64_t>(Type::uint64, {1}, {1ull << 63})->scalar(), 9223372036854775808.0f);
  EXPECT_EQ(pool.of<double>(Type::float64, {1}, {0.1})->scalar(), 0.1f);
  EXPECT_EQ(pool.of<std::int32_t>(Type::int32, {1}, {-7})->scalar<std::int64_t>(), -7);

  // Both too many elements and none at all are refused, before any element is read.
  for(Shape shape : {Shape({2}), Shape({0})}) {
    Tensor t = pool.make(shape, Type::float32);
    auto notScalar = captureAbort([&] { t->scalar(); });
    EXPECT_EQ(notScalar.message, "Tensor is not a scalar");
    EXPECT_NE(notScalar.log.find("Aborted from valtren::TensorBase::scalar in"), std::string::npos);
    EXPECT_EQ(captureAbort([&] { t->scalar<int>(); }).message, "Tensor is not a scalar");
  }
  EXPECT_EQ(captureAbort([&] { pool.make({1}, Type::float16)->scalar(); }).message, "Broken type float16");
  EXPECT_EQ(captureAbort([&] { pool.make({1}, Type::kwantmul8)->scalar(); }).message, "Unknown type kwantmul8");
}

TEST_F(TensorTest, FillConvertsOnceToTheElementType) {
  // The parameter is auto so that each call reaches set with the argument's own type, and the
  // conversion under test starts from that type.
  auto filled = [&](Type type, auto value) {
    Tensor t = pool.make({3}, type);
    t->set(value);
    return t;
  };
  // -0.0f == 0.f holds, so the sign bit needs its own check. The next fill is read as integers to
  // show that +0 is stored as all zero bits.
  std::vector<float> f = bytesOf<float>(filled(Type::float32, -0.0f), 3);
  for(float x : f)
    EXPECT_TRUE(std::signbit(x) && x == 0.f);
  EXPECT_EQ(bytesOf<std::uint32_t>(filled(Type::float32, 0.0f), 3), (std::vector<std::uint32_t>(3, 0u)));
  EXPECT_EQ(bytesOf<std::int32_t>(filled(Type::int32, 2.7f), 3), (std::vector<std::int32_t>(3, 2)));
  EXPECT_EQ(bytesOf<std::int32_t>(filled(Type::int32, -2.7f), 3), (std::vector<std::int32_t>(3, -2)));
  EXPECT_EQ(bytesOf<std::int8_t>(filled(Type::int8, std::int32_t(300)), 3), (std::vector<std::int8_t>(3, 44)));
  // The sign of the source decides the widening: int8 -1 becomes 65535 in uint16, while uint8 255
  // stays 255 in int16.
  EXPECT_EQ(bytesOf<std::uint16_t>(filled(Type::uint16, std::int8_t(-1)), 3), (std::vector<std::uint16_t>(3, 65535)));
  EXPECT_EQ(bytesOf<std::uint8_t>(filled(Type::uint8, std::int8_t(-1)), 3), (std::vector<std::uint8_t>(3, 255)));
  EXPECT_EQ(bytesOf<std::int16_t>(filled(Type::int16, std::uint8_t(255)), 3), (std::vector<std::int16_t>(3, 255)));
  EXPECT_EQ(bytesOf<float>(filled(Type::float32, std::int32_t(16777217)), 3), (std::vector<float>(3, 16777216.f)));
  // 2^64 - 1 has no exact float and rounds up to 2^64.
  EXPECT_EQ(bytesOf<float>(filled(Type::float32, std::numeric_limits<std::uint64_t>::max()), 3),
            (std::vector<float>(3, 18446744073709551616.f)));
  EXPECT_EQ(bytesOf<double>(filled(Type::float64, 0.1f), 3), (std::vector<double>(3, static_cast<double>(0.1f))));
  EXPECT_EQ(bytesOf<std::uint64_t>(filled(Type::uint64, 1e6), 3), (std::vector<std::uint64_t>(3, 1000000u)));

  pool.make({0}, Type::int64)->set(5);  // nothing to write, and no failure
}

// Floating values an integer type cannot hold saturate and NaN gives 0, on reads and on fills;
// values in range keep the plain truncating conversion.
TEST_F(TensorTest, FloatsOutsideAnIntegerRangeSaturate) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ((readAs<std::int32_t, float>(Type::float32, 3e9f)), 2147483647);
  // 2147483647 is not a float; converted, it rounds to 2147483648. That value must therefore
  // saturate already, and the next line checks that the float just below it passes unchanged.
  EXPECT_EQ((readAs<std::int32_t, float>(Type::float32, 2147483648.f)), 2147483647);
  EXPECT_EQ((readAs<std::int32_t, float>(Type::float32, 2147483520.f)), 2147483520);  // largest float below 2^31
  EXPECT_EQ((readAs<std::int32_t, float>(Type::float32, -3e9f)), -2147483647 - 1);
  EXPECT_EQ((readAs<std::int32_t, float>(Type::float32, -inf)), -2147483647 - 1);
  EXPECT_EQ((readAs<std::int32_t, float>(Type::float32, nan)), 0);
  EXPECT_EQ((readAs<std::uint32_t, float>(Type::float32, -1.f)), 0u);
  // Truncation towards zero gives 0 here, the same result that saturation gives for -1 above.
  EXPECT_EQ((readAs<std::uint32_t, float>(Type::float32, -0.5f)), 0u);
  EXPECT_EQ((readAs<std::uint32_t, float>(Type::float32, inf)), 4294967295u);
  // 255.9 truncates to 255 and is in range, while 256 on the next line has to saturate to reach
  // the same result.
  EXPECT_EQ((readAs<std::uint8_t, float>(Type::float32, 255.9f)), 255);
  EXPECT_EQ((readAs<std::uint8_t, float>(Type::float32, 256.f)), 255);
  // -128.9 truncates to -128, which int8 can hold, so this is the plain conversion at its lower
  // edge.
  EXPECT_EQ((readAs<std::int8_t, double>(Type::float64, -128.9)), -128);
  EXPECT_EQ((readAs<std::int8_t, double>(Type::float64, -1e300)), -128);
  EXPECT_EQ((readAs<std::int64_t, float>(Type::float32, 9.3e18f)), std::numeric_limits<std::int64_t>::max());
  // This literal is 2^64 as a double, one more than the largest uint64 value.
  EXPECT_EQ((readAs<std::uint64_t, double>(Type::float64, 1.8446744073709552e19)),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((readAs<std::int32_t, double>(Type::float64, 2147483646.9)), 2147483646);
  EXPECT_EQ(pool.of<float>(Type::float32, {1}, {1e20f})->scalar<std::int16_t>(), 32767);

  auto filled = [&](Type type, auto value) {
    Tensor t = pool.make({2}, type);
    t->set(value);
    return t;
  };
  EXPECT_EQ(bytesOf<std::int32_t>(filled(Type::int32, 1e10f), 2), (std::vector<std::int32_t>(2, 2147483647)));
  EXPECT_EQ(bytesOf<std::uint16_t>(filled(Type::uint16, -5.0), 2), (std::vector<std::uint16_t>(2, 0)));
  EXPECT_EQ(bytesOf<std::int8_t>(filled(Type::int8, nan), 2), (std::vector<std::int8_t>(2, 0)));
  // 4294967296 is 2^32, the first whole number too large for uint32. Wrapping would give 0 instead
  // of the maximum.
  EXPECT_EQ(bytesOf<std::uint32_t>(filled(Type::uint32, 4294967296.0), 2),
            (std::vector<std::uint32_t>(2, 4294967295u)));
  EXPECT_EQ(bytesOf<std::int64_t>(filled(Type::int64, -inf), 2),
            (std::vector<std::int64_t>(2, std::numeric_limits<std::int64_t>::lowest())));
}

TEST_F(TensorTest, FillOfHalfOrPackedAbortsWithoutWriting) {
  struct Case {
    Type type;
    std::string message;
  } cases[] = {{Type::float16, "Broken type float16"}, {Type::packed16, "Unknown type packed16"}};
  for(const auto& c : cases) {
    // Known bits go in first, so the byte comparison at the end of the loop shows that the abort
    // came before the first write.
    Tensor t = pool.of<std::uint16_t>(c.type, {2}, {0x1234, 0x5678});
    auto fill = captureAbort([&] { t->set(1.0f); });
    EXPECT_EQ(fill.message, c.message);
    EXPECT_NE(fill.log.find("Aborted from valtren::TensorBase::set in"), std::string::npos);
    EXPECT_EQ(captureAbort([&] { t->set(std::uint8_t(1)); }).message, c.message);
    EXPECT_EQ(bytesOf<std::uint16_t>(t, 2), (std::vector<std::uint16_t>{0x1234, 0x5678}));
  }
}

TEST_F(TensorTest, WriteChecksCountBeforeType) {
  Tensor t = pool.of<float>(Type::float32, {2, 3}, {9, 9, 9, 9, 9, 9});
  // The message gives the element count, 6, followed by the block size in bytes, 256.
  auto shortFloats = captureAbort([&] { t->set(std::vector<float>(5, 1.f)); });
  EXPECT_EQ(shortFloats.message, "Vector size (5) and underlying shape (shape=2x3 size=6, 256) do not match");
  // Both count and type are wrong here, and the count is the one reported. The six-element call
  // below leaves the type as the single cause.
  EXPECT_EQ(captureAbort([&] { t->set(std::vector<std::uint32_t>(5, 1u)); }).message,
            "Vector size (5) and underlying shape (shape=2x3 size=6, 256) do not match");
  auto wrongType = captureAbort([&] { t->set(std::vector<std::uint32_t>(6, 1u)); });
  EXPECT_EQ(wrongType.message, "Requested type (uint32) and underlying type (float32) do not match");
  EXPECT_NE(wrongType.log.find("Aborted from valtren::matchOrAbort in"), std::string::npos);
  EXPECT_EQ(bytesOf<float>(t, 6), std::vector<float>(6, 9.f));

  t->set(std::vector<float>{0, 1, 2, 3, 4, 5});
  EXPECT_EQ(bytesOf<float>(t, 6), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  Tensor half = pool.make({3}, Type::float16);
  // A NaN payload, negative zero and the smallest subnormal could change in a conversion through
  // float, so getting them back unchanged shows a plain bit copy.
  half->set(std::vector<float16>{float16::fromBits(0x7C01), float16::fromBits(0x8000), float16::fromBits(1)});
  EXPECT_EQ(bytesOf<std::uint16_t>(half, 3), (std::vector<std::uint16_t>{0x7C01, 0x8000, 1}));

  Tensor indices = pool.make({2}, Type::uint32);
  // The pointer-pair form of set takes the half-open range [begin, end). 4000000000 is above the
  // signed 32-bit limit and must not be altered.
  std::uint32_t values[] = {7, 4000000000u};
  indices->set(values, values + 2);
  EXPECT_EQ(bytesOf<std::uint32_t>(indices, 2), (std::vector<std::uint32_t>{7, 4000000000u}));

  pool.make({0}, Type::float32)->set(std::vector<float>());
}

// The byte count is given apart from the shape, which lets tests build items whose data is too
// long or too short for what they declare.
io::Item itemOf(Type type, Shape shape, std::size_t bytes, char fill) {
  io::Item item;
  item.type = type;
  item.shape = shape;
  item.bytes.assign(bytes, fill);
  return item;
}

// The checks run in the order type, shape, size: the float16 case also has the wrong shape data
// size, 12 bytes, but reports its type. Shapes are compared by dimensions, so {6} does not match
// {2, 3} despite equal counts.
TEST_F(TensorTest, ItemLoadChecks) {
  struct Case {
    io::Item item;
    std::string message;
  } cases[] = {
      {itemOf(Type::float16, {2, 3}, 12, 1), "Tensor type float32 and item type float16 do not match"},
      {itemOf(Type::float32, {3, 2}, 24, 1), "Tensor shape shape=2x3 size=6 and item shape shape=3x2 size=6 do not match"},
      {itemOf(Type::float32, {6}, 24, 1), "Tensor shape shape=2x3 size=6 and item shape shape=6 size=6 do not match"},
      {itemOf(Type::float32, {2, 3}, 300, 1), "Item data size 300 too large for memory 256"},
      // Within the block but past the tensor: the slack belongs to no one.
      {itemOf(Type::float32, {2, 3}, 28, 1), "Item data size 28 too large for tensor data size 24"},
      // A truncated item must not leave stale weights in the rest of the tensor.
      {itemOf(Type::float32, {2, 3}, 20, 1), "Item data size 20 too small for tensor data size 24"},
      {itemOf(Type::float32, {2, 3}, 0, 1), "Item data size 0 too small for tensor data size 24"},
  };
  for(const auto& c : cases) {
    Tensor t = pool.make({2, 3}, Type::float32);
    // The memset and the comparison below cover all 256 bytes of the block, not just the 24 of the
    // tensor, so the tail has to be addressable.
    exposeBlock(t);
    std::memset(t->data(), 0x77, 256);
    auto load = captureAbort([&] { t->set(c.item); });
    EXPECT_EQ(load.message, c.message);
    EXPECT_NE(load.log.find("Aborted from valtren::TensorBase::set in valtren-dev/src/tensors/tensor:"),
              std::string::npos);
    EXPECT_EQ(bytesOf<std::uint8_t>(t, 256), std::vector<std::uint8_t>(256, 0x77));
  }
}

TEST_F(TensorTest, ItemLoadIntoAnEmptyTensorWritesNothing) {
  // An empty tensor has a data size of 0 for these packed types too, so a 12-byte item is refused
  // and a 0-byte item is accepted.
  for(Type type : {Type::packed16, Type::packed8avx2, Type::float32}) {
    Tensor t = pool.make({0}, type);
    EXPECT_EQ(captureAbort([&] { t->set(itemOf(type, {0}, 12, 1)); }).message,
              "Item data size 12 too large for tensor data size 0");
    t->set(itemOf(type, {0}, 0, 1));
  }
}

TEST_F(TensorTest, ItemLoadCopiesOnlyTheItemBytes) {
  Tensor t = pool.make({2, 3}, Type::float32);
  exposeBlock(t);
  std::memset(t->data(), 0x77, 256);
  io::Item item = itemOf(Type::float32, {2, 3}, 24, 0);
  std::vector<float> values{0.5f, -1, 2, 3, 4, 5};
  std::memcpy(item.bytes.data(), values.data(), 24);
  t->set(item);
  EXPECT_EQ(bytesOf<float>(t, 6), values);
  std::vector<std::uint8_t> rest = bytesOf<std::uint8_t>(t, 256);
  // 256 - 24 = 232 bytes lie behind the elements and must keep the marker value.
  EXPECT_EQ(std::vector<std::uint8_t>(rest.begin() + 24, rest.end()), std::vector<std::uint8_t>(232, 0x77));

  // The integer-product layout carries its multiplier behind the values.
  Tensor packed = pool.make({4, 64}, Type::kwantmul8);
  ASSERT_EQ(packed->memory()->size(), 512u);
  // 4 * 64 values plus 4 bytes for the multiplier make 260, which the block rounds up to 512. An
  // item with just the 256 values is refused below, as it would leave the multiplier unset.
  io::Item withMultiplier = itemOf(Type::kwantmul8, {4, 64}, 260, 3);
  packed->set(withMultiplier);
  EXPECT_EQ(bytesOf<std::uint8_t>(packed, 260), std::vector<std::uint8_t>(260, 3));
  EXPECT_EQ(captureAbort([&] { packed->set(itemOf(Type::kwantmul8, {4, 64}, 256, 3)); }).message,
            "Item data size 256 too small for tensor data size 260");
}

TEST_F(TensorTest, ToItemWritesExactlyTheTensorBytes) {
  Tensor t = pool.make({2, 3}, Type::float32);
  exposeBlock(t);
  std::memset(t->data(), 0x55, 256);  // stale bytes behind the elements must not travel
  t->set(std::vector<float>{0, 1, 2, 3, 4, 5});

  // The item starts with a wrong name, type, shape and length, so toItem has to replace each of
  // them and shrink the bytes from 1000 to 24. The pointer is expected to stay as it was.
  io::Item item = itemOf(Type::int8, {9}, 1000, 9);
  item.name = "old";
  const char marker = 0;
  item.ptr = &marker;
  t->toItem(item, "encoder_W");
  EXPECT_EQ(item.name, "encoder_W");
  EXPECT_EQ(item.type, Type::float32);
  EXPECT_EQ(item.shape, Shape({2, 3}));
  ASSERT_EQ(item.bytes.size(), 24u);
  std::vector<float> back(6);
  std::memcpy(back.data(), item.bytes.data(), 24);
  EXPECT_EQ(back, (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(item.ptr, &marker);
  EXPECT_FALSE(item.mapped);

  Tensor again = pool.make({2, 3}, Type::float32);
  // item.ptr still points at the single marker byte, so the values that come back show that set
  // took its data from item.bytes.
  again->set(item);
  EXPECT_EQ(bytesOf<float>(again, 6), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  Tensor packed = pool.make({4, 64}, Type::kwantmul8);
  io::Item packedItem;
  packed->toItem(packedItem, "packed");
  // The size is that of the data with its multiplier, not the 512 bytes of the block. The contents
  // were never set and are not compared.
  EXPECT_EQ(packedItem.bytes.size(), 260u);
  EXPECT_EQ(packedItem.type, Type::kwantmul8);
}

TEST_F(TensorTest, ResetKeepsTheBlockAlive) {
  Tensor t = pool.make({4}, Type::float32);
  IntrusivePtr<MemoryBlock> block = t->memory();
  // The count includes the local handle block, so the checks below compare against this starting
  // number instead of a fixed one.
  std::size_t holders = block.useCount();
  // Resetting to the block already held must leave the count unchanged, with one reference taken
  // and one given up.
  t->reset(t->memory());
  EXPECT_EQ(t->memory(), block);
  EXPECT_EQ(block.useCount(), holders);

  IntrusivePtr<MemoryBlock> other(new MemoryBlock(block->data(), 16));
  t->reset(other);
  EXPECT_EQ(t->memory(), other);
  // The tensor has let go of its old block, which the local handle still keeps alive for this
  // count.
  EXPECT_EQ(block.useCount(), holders - 1);
  t->reset(nullptr);
  EXPECT_FALSE(t->memory());
}

TEST_F(TensorTest, HandlesCountReferences) {
  Tensor a = pool.make({1}, Type::float32);
  EXPECT_EQ(a.useCount(), 1u);
  {
    Tensor b = a;
    EXPECT_EQ(a.useCount(), 2u);
    // A move hands the reference over: the count stays 2 and b becomes empty, where a copy would
    // have made it 3.
    Tensor c = std::move(b);
    EXPECT_EQ(a.useCount(), 2u);
    EXPECT_FALSE(b);
  }
  EXPECT_EQ(a.useCount(), 1u);
  // With a single holder, releasing the old value before taking the new one would destroy the
  // tensor during this self-assignment.
  a = a;
  EXPECT_EQ(a.useCount(), 1u);
}

TEST_F(TensorTest, CopyFromNeedsEqualShapeAndType) {
  Tensor source = pool.of<float>(Type::float32, {2, 3}, {0, 1, 2, 3, 4, 5});
  Tensor target = pool.make({2, 3}, Type::float32);
  exposeBlock(target);
  // The marker fills the whole block, so the check after the copy shows that 24 bytes were written
  // and the 232 behind them were left alone.
  std::memset(target->data(), 0x66, 256);
  target->copyFrom(source);
  EXPECT_EQ(bytesOf<float>(target, 6), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  std::vector<std::uint8_t> rest = bytesOf<std::uint8_t>(target, 256);
  EXPECT_EQ(std::vector<std::uint8_t>(rest.begin() + 24, rest.end()), std::vector<std::uint8_t>(232, 0x66));

  Tensor shorts = pool.of<std::uint16_t>(Type::uint16, {3}, {1, 2, 65535});
  Tensor shortsCopy = pool.make({3}, Type::uint16);
  shortsCopy->copyFrom(shorts);
  EXPECT_EQ(bytesOf<std::uint16_t>(shortsCopy, 3), (std::vector<std::uint16_t>{1, 2, 65535}));

  // The messages name the source first and the target second. In the last two cases shape and type
  // agree, and the copy is refused for the element type itself.
  struct Case {
    Tensor source, target;
    std::string message;
  } cases[] = {
      {source, pool.make({3, 2}, Type::float32),
       "Can only copy tensors with equal shapes (shape=2x3 size=6 != shape=3x2 size=6)"},
      {pool.make({2, 3}, Type::int32), pool.make({2, 3}, Type::float32),
       "Can only copy tensors with equal types (int32 != float32)"},
      {pool.make({2}, Type::float16), pool.make({2}, Type::float16), "Broken type float16"},
      {pool.make({2}, Type::kwantmul8), pool.make({2}, Type::kwantmul8), "Unknown type kwantmul8"},
  };
  for(auto& c : cases) {
    exposeBlock(c.target);
    // Every target block holds at least 8 bytes even for two half floats, since blocks are rounded
    // up, so the 8-byte comparison below stays inside it.
    std::memset(c.target->data(), 0x11, c.target->memory()->size());
    auto copy = captureAbort([&] { c.target->copyFrom(c.source); });
    EXPECT_EQ(copy.message, c.message);
    EXPECT_NE(copy.log.find("Aborted from valtren::TensorBase::copyFrom in"), std::string::npos);
    EXPECT_EQ(bytesOf<std::uint8_t>(c.target, 8), std::vector<std::uint8_t>(8, 0x11));
  }
}

TEST_F(TensorTest, SparseSet) {
  Tensor t = pool.of<float>(Type::float32, {2, 3}, {0, 1, 2, 3, 4, 5});
  t->setSparse({}, {});
  EXPECT_EQ(bytesOf<float>(t, 6), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // Writes go in list order and the last one wins: position 5 gets 50 and then 55. The fourth
  // value, 99, has no position and is ignored.
  t->setSparse({5, 0, 5}, {50, -1, 55, 99});
  EXPECT_EQ(bytesOf<float>(t, 6), (std::vector<float>{-1, 1, 2, 3, 4, 55}));

  struct Case {
    Tensor target;
    std::vector<std::size_t> positions;
    std::vector<float> values;
    std::string message;
  } cases[] = {
      {pool.make({2}, Type::int32), {0}, {1}, "Requested type (float32) and underlying type (int32) do not match"},
      // Positions and values come from callers' lists: nothing may land outside the tensor.
      {t, {1, 6}, {7, 8}, "Sparse position 6 is out of range for a tensor of 6 elements"},
      {t, {0, 1, 2}, {7, 8}, "Sparse set of 3 positions has only 2 values"},
  };
  // The t in the cases is a handle to the same tensor, so the comparison after the loop would see
  // a partial write. Position 1 is valid but must not receive its 7, which means all positions are
  // checked before the first write.
  for(auto& c : cases) {
    auto sparse = captureAbort([&] { c.target->setSparse(c.positions, c.values); });
    EXPECT_EQ(sparse.message, c.message);
    EXPECT_NE(sparse.log.find("Aborted from valtren::TensorBase::setSparse in"), std::string::npos);
  }
  EXPECT_EQ(bytesOf<float>(t, 6), (std::vector<float>{-1, 1, 2, 3, 4, 55}));
}

}  // namespace
}  // namespace valtren
