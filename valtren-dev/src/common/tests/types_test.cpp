/*
 * Pins the numeric codes, names and value ranges of the element types. A table drives each type
 * from its name to its code, then back to text and through the query functions, so all of these
 * must agree. Ranges are compared as raw float bits, which shows rounding exactly. Names and types
 * that are refused are checked by their abort message, with aborts set to throw by the fixture.
 */
#include "common/types.h"

#include "common/logging.h"
#include "common/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace valtren {
namespace {

using namespace test;

class Types : public testing::Test {
protected:
  static void SetUpTestSuite() { setThrowOnAbort(); }
};

// Copies the bytes because reading a float through an integer pointer breaks the aliasing rules.
std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST_F(Types, CodesNamesAndQueries) {
  // In each code the low byte is the element size and the higher bits are kind flags: 1028 = 1024
  // + 4 for float32. Flags add up, as in 6145 = 4096 + 2048 + 1 for packed8avx2 and 16641 = 16384
  // + 256 + 1 for kwantmul8, which therefore counts as signed too.
  struct Case {
    const char* name;
    std::size_t code;
    std::size_t bytes;
    bool signedInt, floating, packed, kwantmul;
  } cases[] = {
      {"int8", 257, 1, true, false, false, false},       {"int16", 258, 2, true, false, false, false},
      {"int32", 260, 4, true, false, false, false},      {"int64", 264, 8, true, false, false, false},
      {"uint8", 513, 1, false, false, false, false},     {"uint16", 514, 2, false, false, false, false},
      {"uint32", 516, 4, false, false, false, false},    {"uint64", 520, 8, false, false, false, false},
      {"float16", 1026, 2, false, true, false, false},   {"float32", 1028, 4, false, true, false, false},
      {"float64", 1032, 8, false, true, false, false},   {"packed16", 2050, 2, false, false, true, false},
      {"packed8avx2", 6145, 1, false, false, true, false}, {"packed8avx512", 10241, 1, false, false, true, false},
      {"kwantmul8", 16641, 1, true, false, false, true}, {"kwantmul16", 16642, 2, true, false, false, true},
  };
  for(const auto& c : cases) {
    Type t = typeFromString(c.name);
    EXPECT_EQ(static_cast<std::size_t>(t), c.code) << c.name;
    std::ostringstream out;
    out << t;
    EXPECT_EQ(out.str(), c.name);
    // The fmt output must match the stream output above.
    EXPECT_EQ(fmt::format("[{}]", t), std::string("[") + c.name + "]");
    EXPECT_EQ(elementSize(t), c.bytes) << c.name;
    EXPECT_EQ(isSignedIntType(t), c.signedInt) << c.name;
    EXPECT_EQ(isFloatType(t), c.floating) << c.name;
    EXPECT_EQ(isPackedType(t), c.packed) << c.name;
    EXPECT_EQ(isKwantmulType(t), c.kwantmul) << c.name;
    EXPECT_EQ(isFloat16Type(t), c.code == 1026) << c.name;
  }
  // Both types are packed, but only 10241 carries the 8192 flag tested here.
  EXPECT_NE(hasKind(Type::packed8avx512, TypeKind::avx512Kind), 0u);
  EXPECT_EQ(hasKind(Type::packed8avx2, TypeKind::avx512Kind), 0u);
}

TEST_F(Types, UnknownCodesPrintAsNothing) {
  std::ostringstream out;
  // 1027 has the float flag with size 3, which no type uses. Printing it gives empty text and does
  // not abort.
  out << static_cast<Type>(1027);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(fmt::format("<{}>", static_cast<Type>(0)), "<>");
}

TEST_F(Types, UnknownNamesAbort) {
  // Names must match exactly: a different case, a trailing space or a mere prefix is refused.
  for(const char* name : {"Float32", "float", "", "int8 ", "kwantmul"})
    EXPECT_EQ(abortMessage([&] { typeFromString(name); }), std::string("Unknown type ") + name);
}

TEST_F(Types, NativeTypes) {
  EXPECT_EQ(typeOf<std::uint32_t>(), Type::uint32);
  EXPECT_EQ(typeOf<float>(), Type::float32);
  EXPECT_EQ(typeOf<float16>(), Type::float16);
  EXPECT_EQ(typeOf<std::int8_t>(), Type::int8);
  EXPECT_EQ(typeOf<double>(), Type::float64);
  EXPECT_EQ(typeName<std::int64_t>(), "int64");
  EXPECT_EQ(typeName<float16>(), "float16");
  EXPECT_EQ(typeName<std::uint8_t>(), "uint8");
}

TEST_F(Types, MatchOrAbort) {
  // A match returns quietly; an abort here would throw and fail the test.
  matchOrAbort<float>(Type::float32);
  matchOrAbort<std::uint32_t>(Type::uint32);
  // The exact type counts, not the kind: both are floating-point, yet they do not match.
  EXPECT_EQ(abortMessage([] { matchOrAbort<float>(Type::float16); }),
            "Requested type (float32) and underlying type (float16) do not match");
  EXPECT_EQ(abortMessage([] { matchOrAbort<std::uint32_t>(Type::kwantmul8); }),
            "Requested type (uint32) and underlying type (kwantmul8) do not match");
}

TEST_F(Types, NumericLimits) {
  // Limits are rounded to float: 127 is exact for int8, but 2147483647 becomes 2^31 (0x4F000000).
  // float64 gets the range of float, not its own, so the limits stay finite.
  struct Case {
    Type type;
    std::uint32_t max, lowest;
  } cases[] = {
      {Type::int8, 0x42FE0000, 0xC3000000},   {Type::int16, 0x46FFFE00, 0xC7000000},
      {Type::int32, 0x4F000000, 0xCF000000},  {Type::int64, 0x5F000000, 0xDF000000},
      {Type::uint8, 0x437F0000, 0},           {Type::uint16, 0x477FFF00, 0},
      {Type::uint32, 0x4F800000, 0},          {Type::uint64, 0x5F800000, 0},
      {Type::float32, 0x7F7FFFFF, 0xFF7FFFFF}, {Type::float64, 0x7F7FFFFF, 0xFF7FFFFF},
  };
  for(const auto& c : cases) {
    NumericLimits<float> limits(c.type);
    // Comparing bits leaves no tolerance and also tells 0 from -0.
    EXPECT_EQ(bitsOf(limits.max), c.max) << c.type;
    EXPECT_EQ(bitsOf(limits.lowest), c.lowest) << c.type;
  }
  EXPECT_EQ(abortMessage([] { NumericLimits<float> l(Type::float16); }), "Broken type float16");
  EXPECT_EQ(abortMessage([] { NumericLimits<float> l(Type::packed16); }), "Unknown type packed16");
  // 3 names no type, so the message ends after the space.
  EXPECT_EQ(abortMessage([] { NumericLimits<float> l(static_cast<Type>(3)); }), "Unknown type ");
}

}  // namespace
}  // namespace valtren
